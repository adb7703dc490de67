#include "qor/store/seed.hpp"

// The seed record is fully described by its record description; this unit keeps the header
// compiled on its own.
