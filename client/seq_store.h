// The last sequence number this station sent to each server's port, kept between runs
// in a private folder, so that a new job can follow on from the last one: the server
// takes frames from the station that holds a port only in sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "attach/attachment.h"

// Whether `dir` is a folder of this user that nobody else may enter (not a link): only
// there are numbers kept. False with `err` saying why not.
bool seq_store_check(const std::string& dir, std::string& err);

std::optional<uint32_t> seq_load(const std::string& dir, const station_addr& self,
                                 const station_addr& server, int port);
// Quietly does nothing when it cannot write.
void seq_save(const std::string& dir, const station_addr& self, const station_addr& server,
              int port, uint32_t last);
