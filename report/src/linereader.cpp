#include "linereader.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace report {

namespace {

constexpr std::size_t kChunk = 1 << 18;
constexpr int kStdin = 0;

gzFile handle(void* file) { return static_cast<gzFile>(file); }

}  // namespace

LineReader::LineReader(const std::string& path) : buffer_(kChunk + LineReader::kLineMax) {
  errno = 0;
  gzFile file = path == "-" ? gzdopen(kStdin, "rb") : gzopen(path.c_str(), "rb");
  if (file == nullptr) {
    error_ = errno != 0 ? std::strerror(errno) : "cannot open";
    return;
  }
  gzbuffer(file, 1 << 17);
  file_ = file;
}

LineReader::~LineReader() {
  if (file_ != nullptr) gzclose_r(handle(file_));
}

bool LineReader::fill() {
  if (eof_ || file_ == nullptr) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t room = buffer_.size() - end_;
  if (room == 0) return false;
  const int got = gzread(handle(file_), buffer_.data() + end_, static_cast<unsigned>(room));
  if (got < 0) {
    int code = 0;
    error_ = gzerror(handle(file_), &code);
    eof_ = true;
    return false;
  }
  if (got == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(got);
  return true;
}

std::optional<LineReader::Line> LineReader::next() {
  std::size_t scanned = begin_;
  for (;;) {
    const char* data = buffer_.data();
    const void* found = std::memchr(data + scanned, '\n', end_ - scanned);
    if (found != nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      const std::string_view text(data + begin_, at - begin_);
      begin_ = at + 1;
      if (text.size() > kLineMax) return Line{text.substr(0, kLineMax), true};
      return Line{text, false};
    }
    if (end_ - begin_ > kLineMax) {
      // Too long to keep: hand out its start, then drop the rest of it.
      const std::string_view text(data + begin_, kLineMax);
      Line line{text, true};
      std::string kept(text);
      for (;;) {
        const void* newline = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_);
        if (newline != nullptr) {
          begin_ = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer_.data()) + 1;
          break;
        }
        begin_ = end_;
        if (!fill()) break;
      }
      held_ = std::move(kept);
      line.text = held_;
      return line;
    }
    const std::size_t had = end_ - begin_;
    if (!fill()) {
      if (begin_ == end_) return std::nullopt;
      // A last line without its line end still counts.
      const std::string_view text(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      return Line{text, false};
    }
    scanned = begin_ + had;
  }
}

}  // namespace report
