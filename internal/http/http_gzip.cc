#include "internal/http/http_gzip.h"

#include <string>

namespace velm {
namespace {

// 16 + the largest window: the gzip wrapper only, no zlib or raw deflate.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr size_t kPieceSize = 16 * 1024;

Error zlibError(const z_stream& stream, int rc) {
  if (stream.msg != nullptr) return Error("gzip: " + std::string(stream.msg));
  return Error("gzip: error " + std::to_string(rc));
}

}  // namespace

GzipDecoder::GzipDecoder() { ready_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

ErrorOr<bool> GzipDecoder::Feed(std::string_view data,
                                const std::function<bool(std::string_view)>& sink) {
  if (!ready_) return std::unexpected(Error("gzip: cannot set up the decoder"));
  unsigned char piece[kPieceSize];
  // zlib's input pointer is not const, but inflate only reads through it.
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());
  while (stream_.avail_in > 0) {
    if (!in_member_) {
      inflateReset(&stream_);  // the next member of a multi-member body
      in_member_ = true;
    }
    stream_.next_out = piece;
    stream_.avail_out = sizeof piece;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    // What this call decoded goes out before its error: a bad CRC or length is only found in the
    // trailer, after the member's last bytes, and a reader may already hold a whole document.
    size_t produced = sizeof piece - stream_.avail_out;
    if (produced > 0 && !sink(std::string_view(reinterpret_cast<const char*>(piece), produced))) {
      return false;
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return std::unexpected(zlibError(stream_, rc));
    }
    if (rc == Z_STREAM_END) in_member_ = false;
  }
  return true;
}

Status GzipDecoder::Finish() const {
  if (in_member_) return std::unexpected(Error("gzip: unexpected end of data"));
  return Ok();
}

}  // namespace velm
