// A real emulated station: QEMU (TCG) boots Debian's own kernel with a small initramfs
// (busybox, the NE2000 PCI modules and a static lanctl) whose init prints a file and
// powers off. Its card reaches the server behind pktdrv through -netdev stream to the
// driver's hub, and in the second run through -netdev vde to a switch the driver joins.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e_support.h"
#include "vde_switch.h"

using namespace e2e;

namespace {

// Boots a small Linux guest under QEMU and checks that a file it prints arrives in the server's
// lpt1 file. Random job bytes are packed into the initramfs as /job, and the guest's init prints
// them over an emulated NE2000 card. Both tests take the same path: check the tools, build the
// image, start driver and server, boot, then compare the bytes. They differ in the segment that
// joins guest and driver, which has to exist before QEMU connects to it.
const char* const QEMU = "/usr/bin/qemu-system-x86_64";
const char* const BUSYBOX = "/bin/busybox";  // busybox-static puts the static one here
const char* const CPIO = "/usr/bin/cpio";
constexpr auto BOOT_PATIENCE = std::chrono::seconds(240);  // TCG on a busy machine

// The text starts right after the parenthesis because the kernel looks for "#!" in the file's
// first two bytes. insmod resolves no dependencies, so 8390.ko has to go in before ne2k-pci.ko,
// which uses its symbols. The echoed exit status is the line expect_printed() searches for, and
// poweroff ends the QEMU process.
const char* const INIT = R"(#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
insmod /lib/modules/8390.ko
insmod /lib/modules/ne2k-pci.ko
ip link set eth0 up
mkdir -m 700 /tmp/pd
echo "guest: printing"
PKTDRV_DIR=/tmp/pd lanctl --interface eth0 --timeout 20 print --port 1 /job
echo "guest: lanctl exit status $?"
poweroff -f
)";

// Why the guest cannot run here, or "".
std::string missing() {
    fs::path cache = GUEST_CACHE;
    if (access(QEMU, X_OK) != 0) return "no qemu-system-x86_64 (Debian package qemu-system-x86)";
    if (access(BUSYBOX, X_OK) != 0) return "no /bin/busybox (Debian package busybox-static)";
    if (access(CPIO, X_OK) != 0) return "no cpio (Debian package cpio)";
    if (std::string(LANCTL_STATIC_BIN).empty()) return "no static lanctl in this build";
    // The kernel and its modules come as a set, since a module loads only into a kernel it was
    // built for.
    for (const char* f : {"vmlinuz", "8390.ko", "ne2k-pci.ko"})
        if (!fs::exists(cache / f))
            return "no guest kernel in " + cache.string() +
                   " (scripts/guest_kernel.sh fetches it from Debian with apt-get download)";
    return "";
}

// The initramfs in `dir`: its path, or empty when it could not be built.
fs::path make_initramfs(const fs::path& dir, const std::string& job) {
    fs::path root = dir / "initramfs";
    fs::path cache = GUEST_CACHE;
    // init mounts on proc, sys and dev and makes its driver directory in tmp, so these must be in
    // the archive even though they are empty.
    for (const char* d : {"bin", "lib/modules", "proc", "sys", "dev", "tmp"})
        fs::create_directories(root / d);
    fs::copy_file(BUSYBOX, root / "bin/busybox");
    fs::copy_file(LANCTL_STATIC_BIN, root / "bin/lanctl");
    fs::copy_file(cache / "8390.ko", root / "lib/modules/8390.ko");
    fs::copy_file(cache / "ne2k-pci.ko", root / "lib/modules/ne2k-pci.ko");
    write_file(root / "job", job);
    write_file(root / "init", INIT);
    // The kernel executes /init itself, so the file needs its execute bit.
    fs::permissions(root / "init", fs::perms::owner_all);
    fs::path out = dir / "initrd.gz";
    spawn_options o;
    // Running find inside root gives names relative to it: "./init" unpacks as /init. The archive
    // is written to dir, outside root, and so cannot pick up itself.
    o.cwd = root;
    o.err = dir / "cpio.err";
    // newc is the cpio format that the kernel's initramfs unpacker reads.
    std::string cmd =
        "find . | " + std::string(CPIO) + " -o -H newc --quiet | gzip -1 > " + out.string();
    if (run({"/bin/sh", "-c", cmd}, o) != 0) return {};
    return out;
}

// Boots the guest with `netdev` and card address `mac`; true when it powered off.
bool boot(const world& w, const fs::path& initrd, const std::string& netdev,
          const std::string& mac) {
    fs::path cache = GUEST_CACHE;
    // -nodefaults leaves the NE2000 as the sole network card, so it comes up as eth0, the name
    // init uses. The card refers to its backend as n0, so a caller's netdev must carry id=n0.
    // After a panic, panic=-1 reboots at once and -no-reboot turns that into an exit, which spares
    // the wait for BOOT_PATIENCE.
    std::vector<std::string> args{QEMU,
                                  "-nodefaults",
                                  "-display",
                                  "none",
                                  "-no-reboot",
                                  "-m",
                                  "256",
                                  "-accel",
                                  "tcg",
                                  "-kernel",
                                  (cache / "vmlinuz").string(),
                                  "-initrd",
                                  initrd.string(),
                                  "-append",
                                  "console=ttyS0 panic=-1 quiet",
                                  "-serial",
                                  "file:" + (w.dir() / "console.log").string(),
                                  "-device",
                                  "ne2k_pci,netdev=n0,mac=" + mac,
                                  "-netdev",
                                  netdev};
    return run(args, w.options("qemu"), BOOT_PATIENCE) == 0;
}

void expect_printed(const world& w, const std::string& job) {
    std::string console = read_file(w.dir() / "console.log");
    // QEMU's exit status says nothing about the print, so lanctl's own result is read from the
    // serial console.
    EXPECT_NE(console.find("guest: lanctl exit status 0"), std::string::npos) << console;
    EXPECT_TRUE(arrives(w.out("lpt1"), job.size()));
    EXPECT_TRUE(read_file(w.out("lpt1")) == job)
        << "the printer file differs from the guest's file";
}

TEST(QemuGuest, PrintsThroughTheStreamHub) {
    if (std::string why = missing(); !why.empty()) GTEST_SKIP() << why;
    world w("qemu-stream");
    fs::path hub = w.dir() / "hub.sock";
    w.attach = {"--stream", hub.string()};
    std::string job = random_bytes(64 * 1024, 31);
    fs::path initrd = make_initramfs(w.dir(), job);
    ASSERT_FALSE(initrd.empty()) << read_file(w.dir() / "cpio.err");
    ASSERT_TRUE(w.start_driver({"--stream", hub.string()})) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "hp"}))
        << read_file(w.dir() / "server.err");
    // With server=off QEMU is the connecting side, so the driver must already be listening on
    // hub.sock.
    EXPECT_TRUE(boot(w, initrd, "stream,id=n0,server=off,addr.type=unix,addr.path=" + hub.string(),
                     "52:54:00:00:14:01"))
        << read_file(w.dir() / "qemu.err") << read_file(w.dir() / "console.log");
    expect_printed(w, job);
    w.server.signal(SIGTERM);
    w.server.wait();
}

TEST(QemuGuest, PrintsThroughAVdeSwitch) {
    if (VDE_UNDER_SANITIZER) GTEST_SKIP() << SANITIZER_REASON;
    if (std::string why = missing(); !why.empty()) GTEST_SKIP() << why;
    if (access(VDE_SWITCH, X_OK) != 0) GTEST_SKIP() << "no vde_switch (Debian package vde2)";
    world w("qemu-vde");
    fs::path sw_dir = w.dir() / ("switch-" + std::to_string(getpid()));
    // Declared after w, so it is destroyed first, while the world still exists.
    vde_switch sw(sw_dir, w.dir() / "switch.pid");
    ASSERT_TRUE(sw.start()) << "vde_switch did not start";
    w.attach = {"--vde", sw_dir.string()};
    std::string job = random_bytes(48 * 1024, 32);
    fs::path initrd = make_initramfs(w.dir(), job);
    ASSERT_FALSE(initrd.empty()) << read_file(w.dir() / "cpio.err");
    // The driver joins the switch as a client, and so does QEMU below; both name the switch's
    // directory, not a socket file.
    ASSERT_TRUE(w.start_driver({"--vde", sw_dir.string()})) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "hp"}))
        << read_file(w.dir() / "server.err");
    EXPECT_TRUE(boot(w, initrd, "vde,id=n0,sock=" + sw_dir.string(), "52:54:00:00:14:02"))
        << read_file(w.dir() / "qemu.err") << read_file(w.dir() / "console.log");
    expect_printed(w, job);
    w.server.signal(SIGTERM);
    w.server.wait();
}

}  // namespace
