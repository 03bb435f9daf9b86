# Sourced by scripts that drive the development server (velm-dev-server).

# An admin request: dev_server_admin API_URL ADMIN_TOKEN METHOD PATH [JSON BODY]. Prints the reply.
dev_server_admin() {
  python3 - "$@" <<'PYTHON'
import sys, urllib.request
url, token, method, path = sys.argv[1:5]
body = sys.argv[5].encode() if len(sys.argv) > 5 else None
req = urllib.request.Request(url + path, data=body, method=method,
                             headers={"Authorization": "Bearer " + token,
                                      "Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=10) as reply:
    sys.stdout.write(reply.read().decode())
PYTHON
}
