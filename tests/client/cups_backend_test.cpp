// The CUPS backend's device URI: what it names, and what it refuses before anything
// reaches a path or the network.
#include "client/cups_backend.h"

#include <gtest/gtest.h>

#include "proto/station_address.h"

namespace {

TEST(BackendUri, WhatItNames) {
    backend_uri u;
    std::string err;
    ASSERT_TRUE(parse_backend_uri("tarvelin://02-00-00-00-0b-07/LASER%20JET?interface=enp3s0&"
                                  "vector=0x6c&wait=2.5",
                                  u, err))
        << err;
    EXPECT_EQ(station_text(u.server), "02:00:00:00:0b:07");
    EXPECT_EQ(u.printer, "LASER JET");
    EXPECT_EQ(u.interface, "enp3s0");
    EXPECT_EQ(u.vector, 0x6C);
    EXPECT_EQ(u.wait, milliseconds(2500));

    backend_uri plain;
    ASSERT_TRUE(parse_backend_uri("tarvelin://02-00-00-00-0b-07/hp", plain, err)) << err;
    EXPECT_EQ(plain.printer, "hp");
    EXPECT_TRUE(plain.interface.empty());
    EXPECT_FALSE(plain.vector);
    EXPECT_FALSE(plain.wait);
}

TEST(BackendUri, Refused) {
    const char* bad[] = {
        "socket://02-00-00-00-0b-07/HP",
        "tarvelin://02-00-00-00-0b/HP",                     // five pairs
        "tarvelin://02-00-00-00-0b-07",                     // no printer
        "tarvelin://02-00-00-00-0b-07/",                    //
        "tarvelin://02-00-00-00-0b-07/A%2",                 // cut escape
        "tarvelin://02-00-00-00-0b-07/A%0AB",               // a control byte in the name
        "tarvelin://02-00-00-00-0b-07/A/B",
        "tarvelin://02-00-00-00-0b-07/HP?interface=..",     // a path, not an interface
        "tarvelin://02-00-00-00-0b-07/HP?interface=a%2Fb",  //
        "tarvelin://02-00-00-00-0b-07/HP?interface=averyveryverylongname",
        "tarvelin://02-00-00-00-0b-07/HP?vector=0x80",
        "tarvelin://02-00-00-00-0b-07/HP?wait=soon",
        "tarvelin://02-00-00-00-0b-07/HP?colour=red",
        "tarvelin://02-00-00-00-0b-07/HP?wait",
    };
    for (const char* text : bad) {
        backend_uri u;
        std::string err;
        EXPECT_FALSE(parse_backend_uri(text, u, err)) << text;
        EXPECT_NE(err.find("device URI"), std::string::npos) << text << ": " << err;
    }
    std::string long_name(2000, 'N');  // more than a frame carries
    backend_uri u;
    std::string err;
    EXPECT_FALSE(parse_backend_uri("tarvelin://02-00-00-00-0b-07/" + long_name, u, err));
}

}  // namespace
