#pragma once
// SQL functions of our own, registered on the connection when it is opened.
//
//   qd_contains(text, needle)  1 when the case-folded text (core::foldCase: every letter of
//                              Unicode, "ß" as "ss") holds needle, which the caller has folded
//                              with core::foldCase already; 0 otherwise, NULL when text is NULL.
//                              Every character of needle stands for itself: unlike LIKE there
//                              are no wildcards. An empty needle matches every text.
#include <sqlite3.h>

#include "core/error.hpp"

namespace musicdb {

core::Status registerFunctions(sqlite3* db);

}  // namespace musicdb
