#include "linereader.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "files.h"

namespace report {

namespace {

constexpr std::size_t kChunk = 1 << 18;

gzFile handle(void* file) { return static_cast<gzFile>(file); }

// Why reading stopped early, in words for the user.
std::string readError(gzFile file) {
  int code = Z_OK;
  const char* detail = gzerror(file, &code);
  if (code == Z_OK) return {};
  if (code == Z_ERRNO) return std::strerror(errno);
  if (code == Z_BUF_ERROR) return "compressed data ends early";
  if (code == Z_MEM_ERROR) return "out of memory";
  // zlib names the descriptor first ("<fd:3>: "); the file is named by the caller.
  std::string text = detail != nullptr ? detail : "";
  if (const std::size_t colon = text.find(": "); text.starts_with("<fd:") && colon != text.npos) {
    text.erase(0, colon + 2);
  }
  return "compressed data is damaged (" + text + ")";
}

}  // namespace

LineReader::LineReader(int descriptor) : buffer_(kChunk + LineReader::kLineMax) {
  if (descriptor < 0) {
    error_ = "cannot open";
    return;
  }
  gzFile file = gzdopen(descriptor, "rb");
  if (file == nullptr) {
    closeDescriptor(descriptor);
    error_ = "out of memory";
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
  // A stream that breaks off still hands out what came before the break.
  error_ = readError(handle(file_));
  if (!error_.empty()) eof_ = true;
  if (got <= 0) {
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
      ++lineNumber_;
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
      ++lineNumber_;
      return line;
    }
    const std::size_t had = end_ - begin_;
    if (!fill()) {
      // A last line without its line end still counts, unless the input
      // broke off inside it.
      if (begin_ == end_ || !error_.empty()) return std::nullopt;
      const std::string_view text(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      ++lineNumber_;
      return Line{text, false};
    }
    scanned = begin_ + had;
  }
}

}  // namespace report
