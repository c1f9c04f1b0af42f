// labels: cloud display
// The whole program against the local cloud, driven only from outside with
// --script as a user would drive it: a fresh config folder; the cloud's
// clouds.yaml imported through the file chooser, the profile saved with its
// secret sealed under a master password, connected; then a second start that
// unlocks the stored secret, lists the servers, creates one with the wizard,
// runs a command on its serial console, exports the topology to a PNG,
// switches to a scratch project and empties it with the project cleanup, and
// quits. Each step leaves a screenshot in <build>/e2e-shots (kept by CI), and
// the history and layout files are checked at the end.
//
// KVN_E2E_PROGRAM names the program to run (an installed copy), else the
// build is installed into a scratch prefix and run from there. What the test makes (the scratch project and
// its resources, the server) is removed at the end, also when a step fails.
#include <gtest/gtest.h>

#include <cJSON.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kvn_cloud_test.h"
#include "kvn_test_util.h"
#include "q_common.h"

namespace {
const char *const k_master = "e2e-Master-7f3c";
const char *const k_cloud_password = "demo-password"; // the local cloud's, in its clouds.yaml

// The build installed into a prefix of the test's own, so the program runs
// from bin/ and finds its files in share/kelvane as a user's copy does.
std::string program() {
    const char *p = getenv("KVN_E2E_PROGRAM");
    if (p && *p) return p;
    static TEST_DIR prefix;
    static std::string installed;
    if (installed.empty()) {
        const std::string cmd = std::string(KVN_CMAKE) + " --install " KVN_BINARY_DIR " --prefix " +
                                prefix.path + " >" + prefix.file("install.log") + " 2>&1";
        if (system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "cmake --install failed:\n" << test_read_file(prefix.file("install.log"));
            return KVN_PROGRAM;
        }
        installed = prefix.file("bin/kelvane");
    }
    return installed;
}

std::string shots() {
    return std::string(KVN_BINARY_DIR) + "/e2e-shots";
}

// A project of the admin's making where the demo user is a member, holding a
// network with a port and a security group: cheap things the cleanup finds.
struct SCRATCH {
    std::string name = unique("e2e-proj");
    std::string as_demo = "--os-project-name " + name + " ";
    bool made = false;
    SCRATCH() {
        os_cli("project create --domain Default " + name, "admin");
        const CLOUD_RESULT role = os_cli("role add --user demo --project " + name + " member", "admin");
        const CLOUD_RESULT net = os_cli(as_demo + "network create e2e-net", "demo");
        const CLOUD_RESULT port = os_cli(as_demo + "port create --network e2e-net e2e-port", "demo");
        const CLOUD_RESULT sg = os_cli(as_demo + "security group create e2e-sg", "demo");
        made = role.code == 0 && net.code == 0 && port.code == 0 && sg.code == 0;
        if (!made) ADD_FAILURE() << role.out << "\n" << net.out << "\n" << port.out << "\n" << sg.out;
    }
    // What the cleanup left, in "kind name" lines; empty when it is all gone.
    std::string left() {
        std::string out;
        for (const char *kind : {"port", "network", "security group"}) {
            const CLOUD_RESULT r = os_cli(as_demo + kind + " list -f value -c Name", "demo");
            std::istringstream lines(r.out);
            for (std::string l; std::getline(lines, l);)
                if (l.rfind("e2e-", 0) == 0) out += std::string(kind) + " " + l + "\n";
        }
        return out;
    }
    ~SCRATCH() {
        os_cli(as_demo + "port delete e2e-port", "demo");
        os_cli(as_demo + "network delete e2e-net", "demo");
        os_cli(as_demo + "security group delete e2e-sg", "demo");
        os_cli("project delete " + name, "admin");
    }
};

struct SERVER_GONE {
    std::string name;
    ~SERVER_GONE() { os_cli("server delete --wait " + name); }
};

// Runs the program on a script in a config folder; its log and the script
// stay in the screenshot folder beside the pictures.
int run(const std::string &home, const std::string &name, const std::string &script, std::string *log) {
    const std::string file = shots() + "/" + name + ".kvs";
    test_write_file(file, script);
    std::vector<std::string> env = {"KVN_HOME=" + home, std::string("KVN_E2E_MASTER=") + k_master};
    for (const char *v : {"OS_CLOUD", "OS_CLIENT_CONFIG_FILE", "OS_AUTH_URL", "OS_PASSWORD", "OS_USERNAME",
                          "OS_PROJECT_NAME", "OS_TOKEN"})
        env.push_back(std::string("-") + v);
    TEST_PROC p;
    if (!test_spawn(&p, {program(), "-v", "2", "--script", file}, env)) return -1;
    const int code = p.wait_exit(900000);
    *log = p.err;
    test_write_file(shots() + "/" + name + ".log", p.err);
    return code;
}

bool is_png(const std::string &path) {
    const std::string b = test_read_file(path);
    return b.size() > 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

double number_at(const cJSON *o, const char *a, const char *b) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(o, a), b);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}
} // namespace

TEST(EndToEndCloud, FromAFreshStartToACleanedProject) {
    std::filesystem::remove_all(shots());
    std::filesystem::create_directories(shots());
    const std::string demo_project = field("token issue -f value -c project_id");
    ASSERT_FALSE(demo_project.empty()) << cloud_last_call().result.out;
    SCRATCH scratch;
    ASSERT_TRUE(scratch.made);
    SERVER_GONE server{unique("e2e-srv")};
    TEST_DIR home;
    const std::string topology = shots() + "/topology-export.png";
    // The scripts' placeholders.
    auto fill = [&](std::string text) {
        for (const auto &[key, value] : {std::pair<std::string, std::string>{"@SHOTS@", shots()},
                                         {"@CLOUD@", test_cloud_dir()},
                                         {"@SERVER@", server.name},
                                         {"@PROJECT@", scratch.name},
                                         {"@TOPOLOGY@", topology}})
            for (size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), value);
        return text;
    };
    std::string log1, log2;

    // First start: import, seal, save, connect.
    const char *const first_script = R"KVS(timeout 120
wait window "Connect to an OpenStack cloud"
shot @SHOTS@/01-start.png
click "Import clouds.yaml..."
click field "File name:" in "Import clouds.yaml"
type "@CLOUD@/clouds.yaml"
shot @SHOTS@/02-file-chooser.png
key Enter
wait window "Choose a cloud"
click kvn-demo in "Choose a cloud"
shot @SHOTS@/03-choose-cloud.png
click Import in "Choose a cloud"
wait status "imported cloud kvn-demo"
click "Store the secret encrypted in the profile"
click field "Master password"
type-env KVN_E2E_MASTER
click Save
wait status "profile kvn-demo saved"
shot @SHOTS@/04-profile-saved.png
click Connect
wait status "connected as demo to project demo"
wait status "overview loaded"
shot @SHOTS@/05-connected.png
close
click Yes in Quit
)KVS";
    ASSERT_EQ(run(home.path, "run1", fill(first_script), &log1), 0) << log1;
    const std::string profile = test_read_file(home.file("profiles/kvn-demo.json"));
    EXPECT_NE(profile.find("127.0.0.1:5000"), std::string::npos) << profile;
    EXPECT_EQ(profile.find(k_cloud_password), std::string::npos) << "the secret is stored in clear";

    // Second start: unlock, servers, wizard, console, topology, cleanup. The
    // list is filtered to the server (other tests share the demo project);
    // keys reach the console once its connection is up.
    const char *const second_script = R"KVS(timeout 120
wait status "profile kvn-demo"
click field "Master password"
type-env KVN_E2E_MASTER
click Unlock
wait status "stored secret restored"
shot @SHOTS@/06-unlocked.png
click Connect
wait status "connected as demo to project demo"
click Compute
click Servers
click tip "Show only the rows containing this text" in Servers
type "@SERVER@"
shot @SHOTS@/07-servers.png
click "Create..." in Servers
wait window "Create a server"
click field "Name *"
type "@SERVER@"
click field "Image *"
type cirros-fake
click cirros-fake in "Create a server"
click m1.nano in "Create a server"
click private in "Create a server"
shot @SHOTS@/08-wizard.png
click Create in "Create a server"
wait status "server creation accepted"
wait window "Server created"
shot @SHOTS@/09-server-created.png
click Close in "Server created"
wait row "@SERVER@" ACTIVE 300
click "@SERVER@" in Servers
click Actions in Servers
click More
shot @SHOTS@/10-actions.png
click "Serial console"
wait window "Serial console: @SERVER@"
wait status "console of @SERVER@ open"
click tip "Click to type into the console"
type "echo kvn''e2e-$((6*7))"
key Enter
wait console kvne2e-42
shot @SHOTS@/11-console.png
click Detach
wait closed "Serial console"
click "Network topology"
wait status "topology loaded"
click "Export PNG..."
click field "Save as:"
key ctrl+a
type "@TOPOLOGY@"
key Enter
wait status "topology saved to"
wait file "@TOPOLOGY@"
shot @SHOTS@/12-topology.png
click demo in Toolbar
click "@PROJECT@"
wait status "switched to project @PROJECT@"
click Identity
click "My projects"
click Actions in "My projects"
click "Project cleanup..."
wait window "Project cleanup"
click OK in "Project cleanup"
wait window "openstack project cleanup --dry-run"
shot @SHOTS@/13-cleanup-dry-run.png
click Yes in "Project cleanup"
wait status "project cleanup: 3 deleted, 0 failed"
shot @SHOTS@/14-cleanup-done.png
close
wait window Quit
shot @SHOTS@/15-quit.png
click Yes in Quit
)KVS";
    ASSERT_EQ(run(home.path, "run2", fill(second_script), &log2), 0) << log2;

    // What the user did happened in the cloud.
    EXPECT_EQ(field("server show -f value -c status " + server.name), "ACTIVE")
        << cloud_last_call().result.out;
    EXPECT_EQ(scratch.left(), "");
    EXPECT_TRUE(is_png(topology));
    for (const std::string &log : {log1, log2}) {
        EXPECT_EQ(log.find(k_master), std::string::npos) << "the master password is in a log";
        EXPECT_EQ(log.find(k_cloud_password), std::string::npos) << "the cloud password is in a log";
    }

    // The history of the demo project holds whole samples.
    const std::string history = test_read_file(home.file("history/127.0.0.1_" + demo_project + ".jsonl"));
    ASSERT_FALSE(history.empty()) << "no history for " << demo_project;
    std::istringstream lines(history);
    int samples = 0;
    for (std::string l; std::getline(lines, l);) {
        Q_CJSON s(cJSON_Parse(l.c_str()));
        ASSERT_TRUE(cJSON_IsObject(s.get())) << l;
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(s.get(), "time"))) << l;
        EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(s.get(), "compute.instances.limit")))
            << l;
        samples++;
    }
    EXPECT_GE(samples, 1);

    // The layout remembers the main window and the dialogs the scenario used.
    Q_CJSON layout(cJSON_Parse(test_read_file(home.file("layout.json")).c_str()));
    ASSERT_TRUE(cJSON_IsObject(layout.get()));
    EXPECT_EQ(number_at(layout.get(), "main", "w"), 1400);
    EXPECT_EQ(number_at(layout.get(), "main", "h"), 860);
    const cJSON *popups = cJSON_GetObjectItemCaseSensitive(layout.get(), "popups");
    for (const char *key : {"connect", "clouds", "server_wizard", "result"}) {
        EXPECT_GT(number_at(popups, key, "w"), 0) << key;
        EXPECT_GT(number_at(popups, key, "h"), 0) << key;
    }
    const std::string conf = test_read_file(home.file("kvn.conf"));
    EXPECT_NE(conf.find("\"last_profile\":\t\"kvn-demo\""), std::string::npos) << conf;
}
