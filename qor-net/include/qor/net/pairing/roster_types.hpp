#pragma once
// The roster records that a Seed frame carries are the roster store's own.

#include "qor/store/roster.hpp"

namespace qor::net::pairing {

using RosterEntry = store::RosterEntry;
using Tombstone = store::Tombstone;

}  // namespace qor::net::pairing
