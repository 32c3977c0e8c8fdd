// Reads the lines of one input (a file, a .gz file or stdin) in pieces, so
// that memory does not grow with the file. Compressed data that breaks off
// (a rotation cut short, an interrupted copy) ends the input with an error
// instead of passing for its end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

class LineReader {
 public:
  // Lines longer than this are handed out cut, flagged as too long.
  static constexpr std::size_t kLineMax = 4096;

  // Takes over `descriptor` (closed at the end; -1 gives a reader that is
  // not open). Compressed input is recognised by its content, so a .gz file
  // read through stdin works as well.
  explicit LineReader(int descriptor);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  // The reason the file could not be opened or read to its end, for the
  // message; empty while all is well.
  const std::string& error() const { return error_; }
  // Lines handed out so far: the number of the last one.
  std::size_t lineNumber() const { return lineNumber_; }

  struct Line {
    std::string_view text;  // valid until the next call
    bool tooLong = false;
  };
  // The next line without its line end; nothing at the end or on a read
  // error. After an error, the unfinished line before it is not handed out.
  std::optional<Line> next();

 private:
  bool fill();

  void* file_ = nullptr;  // a gzFile, kept out of the header
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::size_t lineNumber_ = 0;
  std::string held_;  // the start of a line too long for the buffer
  std::string error_;
};

}  // namespace report
