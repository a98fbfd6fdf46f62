// Row types of the tests' reads of InfluxDB answers (see influx/decode.h): header only, for
// the tests that link InfluxDB access.
#pragma once

#include <string>
#include <tuple>

#include "influx/decode.h"

namespace ormix::testing {

// A row of one column, `name`: the answers to SHOW DATABASES, SHOW MEASUREMENTS, SHOW USERS...
struct NameRow {
  std::string name;
  static constexpr auto columns = std::tuple{influx::column("name", &NameRow::name)};
};

}  // namespace ormix::testing
