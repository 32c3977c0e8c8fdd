#include "time_order.h"

#include <algorithm>

namespace report {

std::optional<std::time_t> TimeOrderCheck::add(LineKind kind, std::time_t when) {
  std::optional<std::time_t> from;
  switch (kind) {
    case LineKind::kStart:
    case LineKind::kStop:
    case LineKind::kAppear:
      if (written_ && when < *written_) from = written_;
      // After a step back the new times are the measure: one step, one warning.
      written_ = from ? when : std::max(written_.value_or(when), when);
      if (kind == LineKind::kStart) runStart_ = when;
      break;
    case LineKind::kDisappear:
      if (runStart_ && when < *runStart_) from = runStart_;
      break;
    case LineKind::kOther:
      break;
  }
  return from;
}

}  // namespace report
