// Names of databases, users and folders that the tests make on shared servers and disks.
#pragma once

#include <string>
#include <string_view>

namespace ormix::testing {

// A name that no other test uses, in this run or another: ormix_t_<stem>_<16 hexadecimal
// digits>. Safe from any thread.
std::string unique_name(std::string_view stem);

}  // namespace ormix::testing
