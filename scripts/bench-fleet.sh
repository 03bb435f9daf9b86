#!/usr/bin/env bash
# A fleet on one machine: FLEET_AGENTS (1000) real agents against the development server, run by
# tools/fleet-sim/velm_fleet_sim.py, once with the defaults and once with the fleet settings of
# FLEET_OPT_INS (tools/fleet-sim/opt-ins.json); then the model extrapolates both to
# FLEET_MODEL_AGENTS (100000). Prints the summaries and Markdown table rows; the reports
# (report-*.json, server-*.log, summary-*.txt, model-*.txt) stay in the output directory.
#
#   bash scripts/bench-fleet.sh <build dir> [output dir]     # about 20 minutes, as root
#
# Each run: enrollment, then (a) all agents started in the same second, (b) the server refusing
# connections for 60 s, (c) the result endpoint answering 500 for 60 s while every agent gets a
# command. See docs/fleet.md for what the figures mean.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" 2>/dev/null && pwd)" || { echo "bench-fleet: no build directory ${1:-build}" >&2; exit 1; }
out="${2:-$build/fleet-sim}"
agents="${FLEET_AGENTS:-1000}"
model_agents="${FLEET_MODEL_AGENTS:-100000}"
opt_ins="${FLEET_OPT_INS:-$repo/tools/fleet-sim/opt-ins.json}"
sim="$repo/tools/fleet-sim/velm_fleet_sim.py"
agent="$build/cmd/velm-health-agent/velm-health-agent"
server="$build/tools/dev-server/velm-dev-server"

skip() {
  echo "bench-fleet: skipped: $*" >&2
  echo "| fleet of $agents agents | not measured: $* | — | — |"
  exit 0
}
[[ "$(id -u)" -eq 0 ]] || skip "needs root (namespaces, nftables)"
for tool in unshare ip nft python3; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
for bin in "$agent" "$server"; do
  [[ -x "$bin" ]] || { echo "bench-fleet: $bin is missing; run make build" >&2; exit 1; }
done
mkdir -p "$out"

labels=(defaults)
if grep -aq use_heartbeat_seconds "$agent"; then
  labels+=(opt-ins)
else
  echo "bench-fleet: this agent has no fleet settings: the opt-in run is skipped" >&2
fi
for label in "${labels[@]}"; do
  settings=()
  [[ "$label" == opt-ins ]] && settings=(--settings "$opt_ins")
  echo "bench-fleet: $label: $agents agents" >&2
  python3 "$sim" run --agent "$agent" --server "$server" --agents "$agents" --label "$label" \
    --out "$out" "${settings[@]}"
done

reports=()
for label in "${labels[@]}"; do reports+=("$out/report-$label.json"); done
for label in "${labels[@]}"; do
  settings=()
  [[ "$label" == opt-ins ]] && settings=(--settings "$opt_ins")
  for n in "$agents" "$model_agents"; do
    python3 "$sim" model --agents "$n" "${settings[@]}" --reports "${reports[@]}" \
      --json "$out/model-$label-$n.json" | tee "$out/model-$label-$n.txt"
  done
done

python3 - "$out" "$agents" "$model_agents" "${labels[@]}" <<'EOF'
import json, sys
out, agents, model_agents, labels = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
print("\n| what | figure | goal | method |\n|---|---|---|---|")
for label in labels:
    r = json.load(open("%s/report-%s.json" % (out, label)))
    w, c = r["windows"], r["c"]
    goal = "—"
    if label == "opt-ins":
        ok = max(w["a"]["peak_to_mean"], w["b"]["peak_to_mean"]) <= 1.5 and c["lost"] == 0
        goal = "peak-to-mean ≤ 1.5 after (a) and (b), no result lost: " + ("met" if ok else "MISSED")
    print("| fleet of %s agents, %s | (a) peak %d/s, peak-to-mean %.2f; (b) peak %d/s, %.2f; "
          "server CPU %.1f / %.1f / %.1f ms per s in (a) / (b) / steady; (c) %d of %d results "
          "lost (%d answered \"replayed command\") | %s | scripts/bench-fleet.sh; mean = %.1f "
          "requests/s, the fleet's long-run rate |" % (
              agents, label, w["a"]["peak_per_second"], w["a"]["peak_to_mean"],
              w["b"]["peak_per_second"], w["b"]["peak_to_mean"],
              w["a"]["server_cpu_ms_per_second"], w["b"]["server_cpu_ms_per_second"],
              w["steady"]["server_cpu_ms_per_second"], c["lost"], c["queued"],
              c["answered_replayed"], goal, r["nominal_mean_per_second"]))
    m = json.load(open("%s/model-%s-%s.json" % (out, label, model_agents)))
    day = m.get("bytes_per_day")
    print("| model of %s agents, %s | %.0f requests/s, %.3g requests/day%s; (a) peak-to-mean "
          "%.2f, (b) %.2f | — | velm_fleet_sim.py model (virtual time) |" % (
              model_agents, label, m["mean_per_second"], m["requests_per_day"],
              ", %.3g GB/day" % (day / 1e9) if day else "", m["a"]["peak_to_mean"],
              m["b"]["peak_to_mean"]))
EOF
