// The rows per chunk that stream_query asks for, set by a test for every InfluxDbClient of the
// process: header only, for the tests of the InfluxDB access and of the plug-in, so that small
// answers come in several chunks.
#pragma once

#include <cstddef>

namespace ormix::influx {

// Sets the rows per chunk that every client of the process asks for (InfluxDbClient::
// chunk_size()); 0 restores InfluxDbClient::kChunkSize. Defined in influx/client.cc.
void set_chunk_size_for_tests(std::size_t rows);

}  // namespace ormix::influx

namespace ormix::testing {

// Sets the rows per chunk of every client of the process (influx::set_chunk_size_for_tests)
// for the life of this object, and restores kChunkSize after it.
class ScopedChunkSize {
 public:
  explicit ScopedChunkSize(std::size_t rows) { influx::set_chunk_size_for_tests(rows); }
  ScopedChunkSize(const ScopedChunkSize&) = delete;
  ScopedChunkSize& operator=(const ScopedChunkSize&) = delete;
  ~ScopedChunkSize() { influx::set_chunk_size_for_tests(0); }
};

}  // namespace ormix::testing
