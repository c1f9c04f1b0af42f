// labels: gui
// The Debian package as a user gets it: made by CPack from this build, linted,
// unpacked with dpkg -x into a throw-away root, and the unpacked program
// started under Xvfb, where it must find its descriptors, fonts, icon and CA
// bundle in /usr/share/kelvane and stop cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "kvn_test_util.h"

namespace {
const int k_wait_ms = 60000;
const std::string k_deb = "kelvane_0.1.0_amd64.deb";

// Runs a shell command; returns its exit code and its output (stdout and
// stderr together) in *out.
int run(const std::string &cmd, std::string *out) {
    out->clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string link_of(const std::string &path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

// Width and height from a PNG's header, or 0 x 0.
std::pair<int, int> png_size(const std::string &path) {
    std::string b = test_read_file(path);
    if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        return (int)((unsigned char)b[at] << 24 | (unsigned char)b[at + 1] << 16 |
                     (unsigned char)b[at + 2] << 8 | (unsigned char)b[at + 3]);
    };
    return {be32(16), be32(20)};
}

// What the process holds open, as the files the links lead to.
std::set<std::string> open_files(int pid) {
    std::set<std::string> files;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir, ec))
        files.insert(link_of(e.path().string()));
    return files;
}

// One package for the whole file: making it is the slow part.
class Package : public ::testing::Test {
  protected:
    static TEST_DIR *out;
    static std::string deb, cpack_log;
    static void SetUpTestSuite() {
        out = new TEST_DIR;
        run(std::string(KVN_CPACK) + " -G DEB --config " KVN_BINARY_DIR "/CPackConfig.cmake -B " + out->path,
            &cpack_log);
        deb = out->file(k_deb);
    }
    static void TearDownTestSuite() {
        delete out;
        out = nullptr;
    }
};
TEST_DIR *Package::out;
std::string Package::deb, Package::cpack_log;
} // namespace

TEST_F(Package, NamedByVersionWithTheRuntimePackagesAsDependencies) {
    ASSERT_TRUE(test_exists(deb)) << cpack_log;
    std::string depends;
    ASSERT_EQ(run("dpkg-deb -f " + deb + " Depends", &depends), 0) << depends;
    // Allegro with the add-ons the program initialises, OpenSSL 3, cJSON, the
    // two font packages and the CA bundle its links lead to.
    for (const char *p : {"liballegro5.2 ", "liballegro-ttf5.2 ", "liballegro-image5.2 ", "libssl3 ",
                          "libcjson1 ", "fonts-inter,", "fonts-jetbrains-mono,", "ca-certificates,"})
        EXPECT_NE((depends + ",").find(p), std::string::npos) << p << " missing from: " << depends;
    std::string field;
    run("dpkg-deb -f " + deb + " Package Architecture Version", &field);
    EXPECT_EQ(field, "Package: kelvane\nArchitecture: amd64\nVersion: 0.1.0\n");
}

TEST_F(Package, LintsWithoutErrorsAndItsDesktopFilesValidate) {
    ASSERT_TRUE(test_exists(deb)) << cpack_log;
    std::string lint;
    // lintian fails on errors only; warnings are printed for the log.
    EXPECT_EQ(run("lintian " + deb, &lint), 0) << lint;
    EXPECT_EQ(lint.find("\nE: "), std::string::npos) << lint;
    EXPECT_EQ(lint.find("W: "), std::string::npos) << lint;

    TEST_DIR root;
    std::string log;
    ASSERT_EQ(run("dpkg -x " + deb + " " + root.path, &log), 0) << log;
    EXPECT_EQ(run("appstreamcli validate --no-net --pedantic " +
                      root.file("usr/share/metainfo/org.kelvane.kelvane.metainfo.xml"),
                  &log),
              0)
        << log;
    EXPECT_NE(log.find("Validation was successful"), std::string::npos) << log;
    EXPECT_EQ(log.find("P: "), std::string::npos) << log;
    std::string desktop = root.file("usr/share/applications/org.kelvane.kelvane.desktop");
    EXPECT_EQ(run("desktop-file-validate " + desktop, &log), 0) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(run("man --warnings -l " + root.file("usr/share/man/man1/kelvane.1.gz") + " >/dev/null", &log),
              0);
    EXPECT_EQ(log, "") << log;
}

TEST_F(Package, InstalledProgramFindsItsFilesUnderShareKelvaneAndStopsOnSigterm) {
    ASSERT_TRUE(test_exists(deb)) << cpack_log;
    TEST_DIR root;
    std::string log;
    ASSERT_EQ(run("dpkg -x " + deb + " " + root.path, &log), 0) << log;
    const std::string share = root.file("usr/share/kelvane");

    // The layout: the program in bin, the descriptors as in the source tree,
    // the fonts and the CA bundle as links into the packages it depends on
    // (relative within /usr, as Debian wants), the icon in every theme size.
    EXPECT_EQ(access(root.file("usr/bin/kelvane").c_str(), X_OK), 0);
    size_t shipped = 0, installed = 0;
    for (auto &e : std::filesystem::directory_iterator(KVN_SOURCE_DIR "/resources/api")) {
        shipped++;
        installed += test_read_file(share + "/resources/api/" + e.path().filename().string()) ==
                     test_read_file(e.path().string());
    }
    EXPECT_EQ(installed, shipped);
    EXPECT_EQ(link_of(share + "/assets/fonts/inter.ttf"), "../../../fonts/opentype/inter/Inter-Regular.otf");
    EXPECT_EQ(link_of(share + "/assets/fonts/jetbrainsmono.ttf"),
              "../../../fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf");
    EXPECT_EQ(link_of(share + "/ca-bundle.pem"), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(test_read_file(share + "/assets/kvn-icon.png"),
              test_read_file(KVN_SOURCE_DIR "/assets/kvn-icon.png"));
    for (int n : {16, 22, 24, 32, 48, 64, 128, 256}) {
        std::string s = std::to_string(n);
        EXPECT_EQ(png_size(root.file("usr/share/icons/hicolor/" + s + "x" + s + "/apps/kelvane.png")),
                  std::make_pair(n, n))
            << n;
    }
    std::string desktop = test_read_file(root.file("usr/share/applications/org.kelvane.kelvane.desktop"));
    EXPECT_NE(desktop.find("\nExec=kelvane\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nIcon=kelvane\n"), std::string::npos) << desktop;

    // What the font packages install, as if they were installed in the root.
    std::filesystem::create_directories(root.file("usr/share/fonts/opentype"));
    std::filesystem::create_directories(root.file("usr/share/fonts/truetype"));
    std::filesystem::create_directory_symlink("/usr/share/fonts/opentype/inter",
                                              root.file("usr/share/fonts/opentype/inter"));
    std::filesystem::create_directory_symlink("/usr/share/fonts/truetype/jetbrains-mono",
                                              root.file("usr/share/fonts/truetype/jetbrains-mono"));

    TEST_DIR home;
    TEST_PROC p;
    ASSERT_TRUE(test_spawn(&p, {root.file("usr/bin/kelvane"), "-v", "2"}, {"KVN_HOME=" + home.path}));
    ASSERT_TRUE(p.wait_for("first frame drawn", k_wait_ms)) << p.err;
    for (const char *name : {"ca-bundle.pem", "resources/api", "assets/kvn-icon.png",
                             "assets/fonts/inter.ttf", "assets/fonts/jetbrainsmono.ttf"})
        EXPECT_NE(p.err.find(std::string("shipped file ") + name + ": " + share + "/" + name + "\n"),
                  std::string::npos)
            << name << "\n"
            << p.err;
    EXPECT_NE(p.err.find("api: 25 services"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("status: Welcome. Connect to a cloud to start."), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("TTF font not found"), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("no ca-bundle.pem"), std::string::npos) << p.err;

    // Both fonts loaded (FreeType keeps them open), from Debian's files.
    std::set<std::string> files = open_files(p.pid);
    EXPECT_EQ(files.count("/usr/share/fonts/opentype/inter/Inter-Regular.otf"), 1u);
    EXPECT_EQ(files.count("/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf"), 1u);

    // The window carries the icon, and the class the desktop entry names.
    std::string tree, props;
    run("xwininfo -root -tree", &tree);
    size_t at = tree.find("\"Kelvane 0.1.0 - dev\"");
    ASSERT_NE(at, std::string::npos) << tree;
    size_t line = tree.rfind('\n', at) + 1;
    std::string id = tree.substr(line, at - line);
    id = id.substr(id.find_first_not_of(' '));
    id = id.substr(0, id.find(' '));
    // The icon reaches the X server after the window: ask until it is there.
    for (int tries = 0; tries < 100; tries++) {
        run("xprop -id " + id + " WM_CLASS _NET_WM_ICON", &props);
        if (props.find("Icon (64 x 64)") != std::string::npos) break;
        usleep(100 * 1000);
    }
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"kelvane\", \"kelvane\""), std::string::npos)
        << props.substr(0, 200);
    EXPECT_NE(desktop.find("\nStartupWMClass=kelvane\n"), std::string::npos) << desktop;
    EXPECT_NE(props.find("Icon (64 x 64)"), std::string::npos) << props.substr(0, 200);

    p.kill_now(SIGTERM);
    EXPECT_EQ(p.wait_exit(k_wait_ms), 0) << p.err;
    EXPECT_NE(p.err.find("Kelvane stopped"), std::string::npos) << p.err;
    EXPECT_TRUE(test_exists(home.file("kvn.conf")));
}

// Outside /usr (a prefix of the user's own), the links to the fonts and the
// CA bundle are absolute: a relative one would lead into the prefix.
TEST(Install, AnyPrefixGetsTheLayoutWithAbsoluteLinks) {
    TEST_DIR prefix;
    std::string log;
    ASSERT_EQ(run(std::string(KVN_CMAKE) + " --install " KVN_BINARY_DIR " --prefix " + prefix.path, &log), 0)
        << log;
    const std::string share = prefix.file("share/kelvane");
    EXPECT_EQ(access(prefix.file("bin/kelvane").c_str(), X_OK), 0);
    EXPECT_TRUE(test_exists(share + "/resources/api/compute.json"));
    EXPECT_EQ(link_of(share + "/assets/fonts/inter.ttf"),
              "/usr/share/fonts/opentype/inter/Inter-Regular.otf");
    EXPECT_EQ(link_of(share + "/assets/fonts/jetbrainsmono.ttf"),
              "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf");
    EXPECT_EQ(link_of(share + "/ca-bundle.pem"), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_TRUE(test_exists(share + "/assets/fonts/inter.ttf")); // the link leads to a file
    EXPECT_TRUE(test_exists(prefix.file("share/man/man1/kelvane.1.gz")));
    EXPECT_TRUE(test_exists(prefix.file("share/icons/hicolor/48x48/apps/kelvane.png")));
}
