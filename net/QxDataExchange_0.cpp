/*
 * Builds the object from its member defaults and frees its block, which starts out null, a value
 * free accepts.
 */
#include "net/QxDataExchange_0.h"

#include <cstdlib>

TQxDataExchange::TQxDataExchange() = default;
TQxDataExchange::~TQxDataExchange() { std::free(block_); }
