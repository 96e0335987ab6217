// The item records sfxpack writes for a tree (docs/FORMAT.md, section 3.3):
// the records' bytes, the links a tree may keep, and the CRC-32 of a file
// packed in pieces on several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/encode/encoders.h"
#include "format/item_record.h"
#include "inputs.h"

// An item record's data as write_item_record writes it.
Bytes item_record_bytes(const ItemRecord& item);

// The CRC-32 of two byte runs one after the other, from the CRC-32 of each
// (`crc2` over `length2` bytes).
uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t length2);

// Keeps the links of `scan` whose targets stay inside the tree they were
// found in, by the rule every reader applies (link_target_is_safe, with
// the tree's own links as the links it may not pass through); the others
// are dropped with a note each.
void keep_links_inside(InputScan& scan);
