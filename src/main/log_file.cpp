#include "main/log_file.h"

namespace vdpc::daemon {

RotatingLog::RotatingLog(std::string path, uint64_t maxBytes, int files)
    : path_(std::move(path)), maxBytes_(maxBytes), files_(files < 1 ? 1 : files) {}

void RotatingLog::rotate() {
  file_.reset();
  (void)platform::removeFile(path_ + "." + std::to_string(files_ - 1));
  for (int i = files_ - 2; i >= 1; --i) {
    (void)platform::renameReplacing(path_ + "." + std::to_string(i),
                                    path_ + "." + std::to_string(i + 1));
  }
  if (files_ > 1) {
    (void)platform::renameReplacing(path_, path_ + ".1");
  } else {
    (void)platform::removeFile(path_);
  }
}

void RotatingLog::write(std::string_view line) {
  if (!file_) {
    auto f = platform::AppendFile::open(path_);
    if (!f) return;
    file_ = std::move(*f);
  }
  if (file_->size() > 0 && file_->size() + line.size() > maxBytes_) {
    rotate();
    auto f = platform::AppendFile::open(path_);
    if (!f) return;
    file_ = std::move(*f);
  }
  if (!file_->append(line)) file_.reset();
}

}  // namespace vdpc::daemon
