// The translation table, kept in three files by the part of the program
// whose texts they hold; the lookup in i18n.cpp joins them.
#pragma once

#include <span>

#include "qvr/base/i18n.h"

namespace qvr::i18n {

std::span<const Row> desk_rows();
std::span<const Row> viewer_rows();
std::span<const Row> about_rows();

}  // namespace qvr::i18n
