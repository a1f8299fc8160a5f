// Reading a classic pcap file back in the tests: its header and its records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pcap_record {
    uint32_t sec = 0, usec = 0, incl = 0, orig = 0;
    std::string bytes;
};

struct pcap_file {
    bool ok = false;  // a whole header, link type 1, and only whole records behind it
    std::string why;  // what is wrong when not ok
    std::vector<pcap_record> records;
};

pcap_file read_pcap(const std::string& bytes);
