#include "main/log_file.h"

#include <algorithm>

namespace vdpc::daemon {

LogFileCalls LogFileCalls::system() {
  return {[](const std::string& p) { return platform::AppendFile::open(p); },
          [](const std::string& from, const std::string& to) {
            return platform::renameReplacing(from, to);
          },
          [](const std::string& p) { return platform::removeFile(p); },
          [](const std::string& p) { return platform::fileExists(p); }};
}

RotatingLog::RotatingLog(std::string path, uint64_t maxBytes, int files, LogFileCalls calls)
    : path_(std::move(path)),
      maxBytes_(maxBytes),
      files_(files < 1 ? 1 : files),
      calls_(std::move(calls)) {}

std::string RotatingLog::older(int i) const { return path_ + "." + std::to_string(i); }

// Makes room at .1, shifting only up to the first missing file, so that a
// shift cut short leaves a gap, never an overwritten file; then puts the
// rotated file there.
bool RotatingLog::placeRotated() {
  const int oldest = files_ - 1;
  int gap = 1;
  while (gap <= oldest && calls_.exists(older(gap))) ++gap;
  if (gap > oldest) {
    if (!calls_.remove(older(oldest))) return false;
    gap = oldest;
  }
  for (int i = gap - 1; i >= 1; --i) {
    if (!calls_.rename(older(i), older(i + 1))) return false;
  }
  return calls_.rename(path_ + ".rotating", older(1)).has_value();
}

// Whether path is free for a fresh file.
bool RotatingLog::moveLiveAside() {
  if (files_ == 1) return calls_.remove(path_).has_value();
  const std::string rotated = path_ + ".rotating";
  if (calls_.exists(rotated) && !placeRotated()) return false;
  if (!calls_.rename(path_, rotated)) return false;
  (void)placeRotated();  // else it waits for the next rotation
  return true;
}

void RotatingLog::rotate() {
  file_.reset();
  const bool moved = moveLiveAside();
  auto f = calls_.open(path_);
  if (f) file_ = std::move(*f);
  nextTry_ = moved || !file_ ? 0 : file_->size() + std::max<uint64_t>(maxBytes_ / 8, 1);
}

void RotatingLog::write(std::string_view line) {
  if (!file_) {
    auto f = calls_.open(path_);
    if (!f) return;
    file_ = std::move(*f);
  }
  const uint64_t size = file_->size();
  if (size > 0 && size + line.size() > maxBytes_ && size >= nextTry_) {
    rotate();
    if (!file_) return;
  }
  if (!file_->append(line)) file_.reset();
}

}  // namespace vdpc::daemon
