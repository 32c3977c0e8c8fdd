// Table rows show as their name in test lists and failure lines ("where
// GetParam() = HostListIsAFolder") instead of a dump of their bytes. A test
// file whose rows carry a `name` or a `label` says
// `using testing_support::PrintTo;` in the namespace of its row types.
#pragma once

#include <ostream>

namespace testing_support {

template <class Row>
concept NamedRow = requires(std::ostream& os, const Row& row) {
  os << row.name;
};

template <class Row>
concept LabelledRow = requires(std::ostream& os, const Row& row) {
  os << row.label;
};

template <NamedRow Row>
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

template <LabelledRow Row>
requires(!NamedRow<Row>) void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

}  // namespace testing_support
