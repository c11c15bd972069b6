#include "common/cv_hardware.h"

#include "common/platform/linux_machine_info.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using cv_common::CvHardware;
using cv_common::platform::IMachineInfo;
using cv_common::platform::LinuxMachineInfo;
using cv_common::platform::NetAdapter;
using cv_common::platform::OsRelease;
using cv_common::platform::VolumeInfo;

namespace {

constexpr uint64_t GiB = 1073741824ULL;

struct FakeSource : IMachineInfo {
    std::string host, arch = "x86_64", cpu, serial, serialProblem, mid;
    OsRelease os;
    bool memOk = true;
    uint64_t memTotal = 0, memAvail = 0;
    std::vector<VolumeInfo> volumes;
    std::vector<NetAdapter> nics;
    bool nicsFailed = false;

    std::string hostName() override { return host; }
    OsRelease osRelease() override { return os; }
    std::string machineArch() override { return arch; }
    std::string cpuName() override { return cpu; }
    bool memory(uint64_t* t, uint64_t* a) override {
        *t = memTotal;
        *a = memAvail;
        return memOk;
    }
    std::vector<VolumeInfo> fixedVolumes() override { return volumes; }
    std::string diskSerial(std::string* problem) override {
        *problem = serialProblem;
        return serial;
    }
    std::string machineId() override { return mid; }
    std::vector<NetAdapter> adapters(bool* failed) override {
        *failed = nicsFailed;
        return nics;
    }
};

NetAdapter nic(unsigned index, bool up, bool loopback, std::string hw) {
    NetAdapter a;
    a.index = index;
    a.name = "if" + std::to_string(index);
    a.up = up;
    a.loopback = loopback;
    a.hwAddr = std::move(hw);
    return a;
}

const std::string kMac1("\x02\xfc\x00\x00\x00\x01", 6);
const std::string kMac2("\xaa\xbb\xcc\xdd\xee\xff", 6);

// Puts a fake source in place for one test and restores the system's afterwards.
struct SourceScope {
    explicit SourceScope(std::shared_ptr<FakeSource> s) : fake(std::move(s)) { old = CvHardware::useSource(fake); }
    ~SourceScope() { CvHardware::useSource(old); }
    std::shared_ptr<FakeSource> fake;
    std::shared_ptr<IMachineInfo> old;
};

} // namespace

TEST(CvHardwareTest, DescriptiveValuesAreFormatted) {
    auto fake = std::make_shared<FakeSource>();
    SourceScope scope(fake);

    struct MemCase {
        double total, avail;
        const char* totalText;
        const char* availText;
    } mem[] = {{15.9, 3.96, "15", "4.0"}, {0, 0, "0", "0.0"}, {64, 0.04, "64", "0.0"}, {1, 0.96, "1", "1.0"}};
    for (const MemCase& m : mem) {
        fake->memTotal = static_cast<uint64_t>(m.total * GiB);
        fake->memAvail = static_cast<uint64_t>(m.avail * GiB);
        EXPECT_EQ(CvHardware::memoryTotalGb(), m.totalText);
        EXPECT_EQ(CvHardware::memoryAvailableGb(), m.availText);
    }
    fake->memOk = false;
    EXPECT_EQ(CvHardware::memoryTotalGb(), "");
    EXPECT_EQ(CvHardware::memoryAvailableGb(), "");

    fake->volumes = {{"/", 500 * GiB, static_cast<uint64_t>(12.7 * GiB)}, {"/home", GiB - 1, 0}};
    auto disks = CvHardware::disks();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].path, "/");
    EXPECT_EQ(disks[0].totalG, "500");
    EXPECT_EQ(disks[0].freeG, "12");
    EXPECT_EQ(disks[1].totalG, "0");

    struct OsCase {
        OsRelease os;
        const char* arch;
        const char* expected;
    } oses[] = {
        {{"Debian GNU/Linux", "12", "12 (bookworm)"}, "x86_64", "Debian GNU/Linux 12 x64"},
        {{"Ubuntu", "", "22.04.3 LTS (Jammy Jellyfish)"}, "aarch64", "Ubuntu 22.04.3 LTS (Jammy Jellyfish) arm64"},
        {{"Alpine", "", ""}, "i686", "Alpine Unknown x86"},
        {{"", "", ""}, "x86_64", "Linux Unknown x64"},
    };
    for (const OsCase& o : oses) {
        fake->os = o.os;
        fake->arch = o.arch;
        EXPECT_EQ(CvHardware::osInfo(), o.expected);
    }

    fake->cpu = "  Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz \n";
    EXPECT_EQ(CvHardware::cpuInfo(), "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz");
    fake->host = "lab-pc-07";
    EXPECT_EQ(CvHardware::machineName(), "lab-pc-07");
    fake->host.clear();
    EXPECT_EQ(CvHardware::machineName(), "");
}

TEST(CvHardwareTest, MacAddressIsTheFirstSuitableAdapter) {
    auto fake = std::make_shared<FakeSource>();
    SourceScope scope(fake);
    struct Case {
        const char* label;
        std::vector<NetAdapter> nics;
        bool failed;
        const char* expected;
    } cases[] = {
        {"loopback, down and short addresses are passed over",
         {nic(1, true, true, std::string(6, '\0')), nic(2, false, false, kMac2), nic(3, true, false, ""),
          nic(4, true, false, kMac1), nic(5, true, false, kMac2)},
         false, "02:FC:00:00:00:01"},
        {"longer addresses give their first six bytes", {nic(7, true, false, kMac2 + "\x11\x22")}, false,
         "AA:BB:CC:DD:EE:FF"},
        {"nothing up", {nic(1, true, true, kMac1), nic(2, false, false, kMac1)}, false, ""},
        {"no adapters", {}, false, ""},
        {"listing failed", {nic(4, true, false, kMac1)}, true, ""},
    };
    for (const Case& c : cases) {
        fake->nics = c.nics;
        fake->nicsFailed = c.failed;
        EXPECT_EQ(CvHardware::macAddress(), c.expected) << c.label;
    }
}

TEST(CvHardwareTest, SignatureIsSm3OverTheNormalisedComponents) {
    FakeSource src;
    src.serial = " abc123 \n";
    src.mid = "{3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4}";
    src.nics = {nic(2, true, false, kMac1)};
    CvHardware::MachineIdentity id = CvHardware::computeIdentity(src);
    EXPECT_EQ(id.disk, "ABC123");
    EXPECT_EQ(id.mid, "3d1219c7c4c5404aaa1f6d2a48adfda4");
    EXPECT_EQ(id.mac, "02FC00000001");
    src.mid = "3d1219c7c4c5404aaa1f6d2a48adfda4";  // the plain form gives the same component
    EXPECT_EQ(CvHardware::computeIdentity(src).mid, id.mid);

    // SM3("ds=ABC123;mid=3d1219c7c4c5404aaa1f6d2a48adfda4;mac=02FC00000001")
    EXPECT_EQ(CvHardware::signatureOf(id),
              "1:DA6CB6DBCFA4C79948C9AB42C41506F44D5C49D2897D8A1DA697F4B58CA991E9");

    // Missing components stay in as empty text.
    src.serial.clear();
    src.nics.clear();
    id = CvHardware::computeIdentity(src);
    EXPECT_EQ(id.disk, "");
    EXPECT_EQ(id.mac, "");
    EXPECT_EQ(CvHardware::signatureOf(id),
              "1:0E303158605E8A6B7C5026AA2C3A29A560C9CE6B26B0DF90C6196979416AE6F6");

    src.mid.clear();
    EXPECT_EQ(CvHardware::signatureOf(CvHardware::computeIdentity(src)), "");
}

TEST(CvHardwareTest, ProcessSignatureIsStable) {
    const std::string first = CvHardware::machineSignature();
    if (first.empty()) GTEST_SKIP() << "this machine offers no identity component";
    EXPECT_EQ(first.size(), 66u);
    EXPECT_EQ(first.substr(0, 2), "1:");
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF", 2), std::string::npos);
    EXPECT_EQ(first, CvHardware::signatureOf(CvHardware::identity()));

    // Later changes of the machine do not move the signature of this process.
    auto fake = std::make_shared<FakeSource>();
    fake->mid = "00000000000000000000000000000001";
    fake->nics = {nic(9, true, false, kMac2)};
    SourceScope scope(fake);
    EXPECT_EQ(CvHardware::machineSignature(), first);
}

// ---- The Linux source over a folder of fixture files ----

namespace {

struct Fixture {
    cv_test::TempDir dir{"cvhw"};
    void file(const std::string& rel, const std::string& content) {
        mkdirs(parent(rel));
        ASSERT_TRUE(cv_test::writeFile(dir.path() + rel, content));
    }
    void link(const std::string& rel, const std::string& target) {
        mkdirs(parent(rel));
        ASSERT_EQ(symlink(target.c_str(), (dir.path() + rel).c_str()), 0);
    }
    void mkdirs(const std::string& rel) {
        std::string p = dir.path();
        size_t start = 1;
        while (start <= rel.size()) {
            size_t slash = rel.find('/', start);
            p = dir.path() + rel.substr(0, slash);
            mkdir(p.c_str(), 0755);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    static std::string parent(const std::string& rel) { return rel.substr(0, rel.find_last_of('/')); }
    const std::string& root() const { return dir.path(); }
};

// The system calls, answered by the test.
struct FixtureSource : LinuxMachineInfo {
    explicit FixtureSource(const std::string& root) : LinuxMachineInfo(root) {}
    bool rootOk = true;
    uint64_t rootMajor = 0, rootMinor = 0;
    std::vector<NetAdapter> ifs;
    std::string host, machine = "x86_64";

protected:
    bool rootDevice(uint64_t* ma, uint64_t* mi) override {
        *ma = rootMajor;
        *mi = rootMinor;
        return rootOk;
    }
    bool volumeSpace(const std::string& mp, uint64_t* total, uint64_t* free) override {
        *total = 100 * GiB + mp.size();
        *free = 10 * GiB;
        return true;
    }
    bool interfaces(std::vector<NetAdapter>* out) override {
        *out = ifs;
        return true;
    }
    std::string systemHostName() override { return host; }
    std::string unameMachine() override { return machine; }
};

// A SATA disk sda with partitions sda1, sda2 and a device-mapper volume dm-0 on sda2.
void addSdaTree(Fixture& f) {
    f.file("/sys/devices/pci0/ata1/block/sda/dev", "8:0\n");
    f.file("/sys/devices/pci0/ata1/block/sda/removable", "0\n");
    f.file("/sys/devices/pci0/ata1/block/sda/sda1/partition", "1\n");
    f.file("/sys/devices/pci0/ata1/block/sda/sda1/dev", "8:1\n");
    f.file("/sys/devices/pci0/ata1/block/sda/sda2/partition", "2\n");
    f.file("/sys/devices/virtual/block/dm-0/dev", "253:0\n");
    f.link("/sys/devices/virtual/block/dm-0/slaves/sda2", "../../../../pci0/ata1/block/sda/sda2");
    f.link("/sys/dev/block/8:1", "../../devices/pci0/ata1/block/sda/sda1");
    f.link("/sys/dev/block/253:0", "../../devices/virtual/block/dm-0");
    f.link("/sys/class/block/sda1", "../../devices/pci0/ata1/block/sda/sda1");
    f.file("/dev/sda1", "");
}

} // namespace

TEST(LinuxMachineInfoTest, DiskSerialOfTheDiskHoldingRoot) {
    struct Case {
        const char* label;
        std::function<void(Fixture&, FixtureSource&)> setup;
        std::string serial, problem;
    } cases[] = {
        {"partition: the serial of its disk",
         [](Fixture& f, FixtureSource& s) {
             addSdaTree(f);
             f.file("/sys/devices/pci0/ata1/block/sda/device/serial", "  WD-WCC4E1234567 \n");
             s.rootMajor = 8, s.rootMinor = 1;
         },
         "WD-WCC4E1234567", ""},
        {"mapped volume: down through its slave to the disk",
         [](Fixture& f, FixtureSource& s) {
             addSdaTree(f);
             f.file("/sys/devices/pci0/ata1/block/sda/serial", "S3Z9NB0K\n");
             s.rootMajor = 253, s.rootMinor = 0;
         },
         "S3Z9NB0K", ""},
        {"no sysfs serial: udev's ID_SERIAL_SHORT",
         [](Fixture& f, FixtureSource& s) {
             addSdaTree(f);
             f.file("/run/udev/data/b8:0", "S:disk/by-id/ata-X\nE:ID_SERIAL=Samsung_SSD_S3Z9\nE:ID_SERIAL_SHORT=S3Z9NB0K123\n");
             s.rootMajor = 8, s.rootMinor = 1;
         },
         "S3Z9NB0K123", ""},
        {"anonymous device (btrfs): the root mount's source",
         [](Fixture& f, FixtureSource& s) {
             addSdaTree(f);
             f.file("/sys/devices/pci0/ata1/block/sda/device/serial", "BTRFS-DISK\n");
             f.file("/proc/self/mountinfo",
                    "21 1 0:26 / / rw,relatime shared:1 - btrfs /dev/sda1 rw\n"
                    "22 21 0:5 / /dev rw shared:2 - devtmpfs udev rw\n");
             s.rootMajor = 0, s.rootMinor = 26;
         },
         "BTRFS-DISK", ""},
        {"a disk without any serial", [](Fixture& f, FixtureSource& s) { addSdaTree(f); s.rootMajor = 8, s.rootMinor = 1; },
         "", ""},
        {"root on no block device (overlay)",
         [](Fixture& f, FixtureSource& s) {
             f.file("/proc/self/mountinfo", "30 1 0:40 / / rw - overlay overlay rw\n");
             s.rootMajor = 0, s.rootMinor = 40;
         },
         "", "CvHardware::diskSerial no block device for /"},
        {"root cannot be examined", [](Fixture&, FixtureSource& s) { s.rootOk = false; }, "",
         "CvHardware::diskSerial cannot stat /"},
    };
    for (const Case& c : cases) {
        Fixture f;
        FixtureSource src(f.root());
        c.setup(f, src);
        std::string problem = "stale";
        EXPECT_EQ(src.diskSerial(&problem), c.serial) << c.label;
        EXPECT_EQ(problem, c.problem) << c.label;
    }
}

TEST(LinuxMachineInfoTest, MachineIdAndDescriptiveFiles) {
    Fixture f;
    FixtureSource src(f.root());
    EXPECT_EQ(src.machineId(), "");
    f.file("/var/lib/dbus/machine-id", "dbus0000000000000000000000000001\n");
    EXPECT_EQ(src.machineId(), "dbus0000000000000000000000000001");
    f.file("/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    EXPECT_EQ(src.machineId(), "3d1219c7c4c5404aaa1f6d2a48adfda4");

    f.file("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                              "VERSION_ID=\"12\"\nVERSION='12 (bookworm)'\nID=debian\n");
    OsRelease os = src.osRelease();
    EXPECT_EQ(os.name, "Debian GNU/Linux");
    EXPECT_EQ(os.version, "12");
    EXPECT_EQ(os.release, "12 (bookworm)");

    f.file("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz\n\n"
                            "processor\t: 1\nmodel name\t: Other CPU\n");
    EXPECT_EQ(src.cpuName(), "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz");

    uint64_t total = 0, avail = 0;
    EXPECT_FALSE(src.memory(&total, &avail));
    f.file("/proc/meminfo", "MemTotal:       16303412 kB\nMemFree:         1000000 kB\n");
    EXPECT_FALSE(src.memory(&total, &avail));  // no MemAvailable: not readable as a whole
    f.file("/proc/meminfo", "MemTotal:       16303412 kB\nMemFree:         1000000 kB\nMemAvailable:    4152324 kB\n");
    ASSERT_TRUE(src.memory(&total, &avail));
    EXPECT_EQ(total, 16303412ULL * 1024);
    EXPECT_EQ(avail, 4152324ULL * 1024);

    src.host = "";
    f.file("/etc/hostname", "lab-pc-07\n");
    EXPECT_EQ(src.hostName(), "lab-pc-07");
    src.host = "teacher-pc";
    EXPECT_EQ(src.hostName(), "teacher-pc");

    src.ifs = {nic(4, true, false, kMac1), nic(1, true, true, ""), nic(2, false, false, kMac2)};
    bool failed = true;
    auto list = src.adapters(&failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].index, 1u);
    EXPECT_EQ(list[1].index, 2u);
    EXPECT_EQ(list[2].index, 4u);
}

TEST(LinuxMachineInfoTest, FixedVolumesLeaveOutRemovableNetworkAndMemoryFileSystems) {
    Fixture f;
    addSdaTree(f);
    f.file("/sys/devices/pci0/usb1/block/sdb/removable", "1\n");
    f.file("/sys/devices/pci0/usb1/block/sdb/sdb1/partition", "1\n");
    f.link("/sys/class/block/sdb1", "../../devices/pci0/usb1/block/sdb/sdb1");
    f.file("/sys/devices/pci0/nvme/block/nvme0n1/removable", "0\n");
    f.file("/sys/devices/pci0/nvme/block/nvme0n1/nvme0n1p2/partition", "2\n");
    f.link("/sys/class/block/nvme0n1p2", "../../devices/pci0/nvme/block/nvme0n1/nvme0n1p2");
    f.file("/proc/self/mounts",
           "sysfs /sys sysfs rw 0 0\n"
           "/dev/sda1 / ext4 rw,relatime 0 0\n"
           "tmpfs /tmp tmpfs rw 0 0\n"
           "/dev/sda1 /srv/bind ext4 rw 0 0\n"
           "/dev/sdb1 /media/usb vfat rw 0 0\n"
           "/dev/loop0 /snap/core squashfs ro 0 0\n"
           "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
           "server:/export /net nfs4 rw 0 0\n"
           "/dev/nvme0n1p2 /home\\040data ext4 rw 0 0\n");
    FixtureSource src(f.root());
    auto vols = src.fixedVolumes();
    ASSERT_EQ(vols.size(), 2u);
    EXPECT_EQ(vols[0].path, "/");
    EXPECT_EQ(vols[1].path, "/home data");
    EXPECT_EQ(vols[1].freeBytes, 10 * GiB);
}
