#include "internal/platform/error.h"

#include <cstring>

#include "internal/platform/text.h"

namespace velm {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // glibc capitalises its texts; inside a chain of contexts lower case reads as one sentence.
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string subject(op);
  subject += ' ';
  subject += path;
  return FromErrno(subject, err);
}

Error Error::FromErrno(std::string_view op, int err) {
  std::string message(op);
  message += ": ";
  message += ErrnoText(err);
  Error e(std::move(message));
  e.errno_ = err;
  return e;
}

Error Wrap(std::string_view context, Error inner) {
  Error outer(std::string(context) + ": " + inner.message());
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

bool HasErrno(const Error& err, int value) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (value != 0 && e->errno_value() == value) return true;
  }
  return false;
}

}  // namespace velm
