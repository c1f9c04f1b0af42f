// labels: cloud display serial
// The topology view against the local cloud, loaded by its own job as a
// member of the project: the demo project as it stands, and a project this
// test builds through the API (3 routers, 10 networks, 40 servers of three
// ports each, floating IPs, a shared network of another project, a gateway
// on the public network and one on an external network the project cannot
// see). Every port the CLI lists must be one link of the graph, or one entry
// of a merged link text, between its network and its device; the 40-server
// graph is exported as a PNG in both themes and read back.
#include "kvn_test_gui.h"

#include <allegro5/allegro_image.h>
#include <allegro5/allegro_ttf.h>
#include <cJSON.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvn_api.h"
#include "kvn_app.h"
#include "kvn_cloud_test.h"
#include "kvn_config.h"
#include "kvn_gui_dialogs.h"
#include "kvn_gui_main.h"
#include "kvn_gui_topology.h"
#include "kvn_jobs.h"
#include "kvn_paths.h"
#include "kvn_profile.h"
#include "kvn_session.h"
#include "kvn_test_util.h"
#include "kvn_theme.h"
#include "kvn_topology.h"
#include "q_common.h"
#include "q_gui.h"
#include "q_http_client.h"

namespace {

// Every project and admin-owned network of this test starts with it, so a
// run killed half-way is cleaned up by the next one.
const char *const k_prefix = "kvn-topo-";

double _seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const char *_str(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) && v->valuestring ? v->valuestring : "";
}

// A session of the cloud used by the test itself to build and remove what
// it needs: direct API calls, since the CLI takes seconds per command here.
struct API {
    KVN_SESSION *s = nullptr;
    explicit API(const std::string &who, const std::string &project = "") {
        KVN_PROFILE p;
        test_cloud_profile(who, &p);
        if (!project.empty()) q_strcpy(p.project_name, sizeof p.project_name, project.c_str());
        s = kvn_session_new(&p);
        kvn_profile_wipe_secret(&p);
        if (kvn_session_authenticate(s, nullptr) != 0) {
            char why[1024];
            kvn_session_last_error(s, why, sizeof why);
            ADD_FAILURE() << "authentication of " << who << " in " << project << ": " << why;
            kvn_session_free(&s);
        }
    }
    ~API() { kvn_session_free(&s); }
    API(const API &) = delete;
    API &operator=(const API &) = delete;

    // The answer's JSON, or null with the failure added to the test's report
    // unless `quiet`.
    Q_CJSON call(const char *service, const char *method, const std::string &path,
                 const std::string &body = "", bool quiet = false) {
        if (!s) return nullptr;
        Q_CJSON b(body.empty() ? nullptr : cJSON_Parse(body.c_str()));
        KVN_RESULT *r = kvn_call(s, service, method, path.c_str(), b.get(), nullptr, nullptr);
        Q_CJSON out;
        if (r && kvn_result_ok(r)) {
            out.reset(r->json ? r->json : cJSON_CreateObject());
            r->json = nullptr;
        } else if (!quiet) {
            ADD_FAILURE() << method << " " << service << " " << path << ": " << (r ? r->error : "no answer")
                          << " " << body.substr(0, 300);
        }
        kvn_result_free(&r);
        return out;
    }
    Q_CJSON list(const char *service, const std::string &path, const char *key, bool quiet = false) {
        if (!s) return nullptr;
        KVN_RESULT *r = kvn_call_paged(s, service, path.c_str(), key, nullptr);
        Q_CJSON out;
        if (r && kvn_result_ok(r))
            out.reset(cJSON_DetachItemFromObjectCaseSensitive(r->json, key));
        else if (!quiet)
            ADD_FAILURE() << "list " << service << " " << path << ": " << (r ? r->error : "no answer");
        kvn_result_free(&r);
        // Empty when it failed, or null for a quiet caller who must know.
        return out || quiet ? std::move(out) : Q_CJSON(cJSON_CreateArray());
    }
};

// Runs the calls on four threads: the services answer one call in about a
// second on this machine, and most set-up and clean-up calls are independent.
void _parallel(const std::vector<std::function<void()>> &work, int threads = 4) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < work.size();)
                work[i]();
        });
    for (auto &t : pool)
        t.join();
}

std::vector<std::string> _ids(const cJSON *array, const char *name_prefix = nullptr) {
    std::vector<std::string> out;
    const cJSON *e;
    cJSON_ArrayForEach(e, array) {
        if (name_prefix && std::string(_str(e, "name")).rfind(name_prefix, 0) != 0) continue;
        out.push_back(_str(e, "id"));
    }
    return out;
}

// Removes everything of a project (servers first: their ports hold the
// networks), then the project itself.
void _purge_project(API &admin, const std::string &project) {
    // The servers' ports first, several at once: left to the compute
    // service, each server's deletion unbinds or deletes its ports one
    // after the other.
    std::vector<std::function<void()>> work;
    Q_CJSON server_ports =
        admin.list("network", "/ports?device_owner=compute:nova&project_id=" + project, "ports");
    for (const std::string &id : _ids(server_ports.get()))
        work.push_back([&admin, id] { admin.call("network", "DELETE", "/ports/" + id, "", true); });
    _parallel(work);
    work.clear();
    Q_CJSON servers = admin.list("compute", "/servers/detail?all_tenants=1&project_id=" + project, "servers");
    for (const std::string &id : _ids(servers.get()))
        work.push_back([&admin, id] { admin.call("compute", "DELETE", "/servers/" + id, "", true); });
    _parallel(work);
    // A listing that times out on the busy services is asked again.
    for (int i = 0; i < 150 && (!servers || cJSON_GetArraySize(servers.get()) > 0); i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        servers =
            admin.list("compute", "/servers/detail?all_tenants=1&project_id=" + project, "servers", true);
    }
    work.clear();
    Q_CJSON fips = admin.list("network", "/floatingips?project_id=" + project, "floatingips");
    for (const std::string &id : _ids(fips.get()))
        work.push_back([&admin, id] { admin.call("network", "DELETE", "/floatingips/" + id, "", true); });
    Q_CJSON routers = admin.list("network", "/routers?project_id=" + project, "routers");
    for (const std::string &router : _ids(routers.get()))
        work.push_back([&admin, router] {
            Q_CJSON ports = admin.list("network", "/ports?device_id=" + router, "ports");
            const cJSON *p;
            cJSON_ArrayForEach(p, ports.get()) {
                if (std::string(_str(p, "device_owner")).rfind("network:router_interface", 0) != 0) continue;
                admin.call("network", "PUT", "/routers/" + router + "/remove_router_interface",
                           std::string("{\"port_id\": \"") + _str(p, "id") + "\"}", true);
            }
            admin.call("network", "DELETE", "/routers/" + router, "", true);
        });
    _parallel(work);
    work.clear();
    Q_CJSON ports = admin.list("network", "/ports?project_id=" + project, "ports");
    for (const std::string &id : _ids(ports.get()))
        work.push_back([&admin, id] { admin.call("network", "DELETE", "/ports/" + id, "", true); });
    _parallel(work);
    work.clear();
    Q_CJSON nets = admin.list("network", "/networks?project_id=" + project, "networks");
    for (const std::string &id : _ids(nets.get()))
        work.push_back([&admin, id] { admin.call("network", "DELETE", "/networks/" + id, "", true); });
    _parallel(work);
    // The project stays while servers remain, so that the next run finds
    // them by it.
    servers = admin.list("compute", "/servers/detail?all_tenants=1&project_id=" + project, "servers", true);
    if (servers && cJSON_GetArraySize(servers.get()) == 0)
        admin.call("identity", "DELETE", "/projects/" + project, "", true);
}

// Leftovers of this test: its projects, then the networks it made as admin.
void _purge_leftovers(API &admin) {
    Q_CJSON projects = admin.list("identity", "/projects", "projects");
    for (const std::string &id : _ids(projects.get(), k_prefix))
        _purge_project(admin, id);
    // Whatever an earlier version of a run left outside a project: by name.
    Q_CJSON servers =
        admin.list("compute", std::string("/servers/detail?all_tenants=1&name=^") + k_prefix, "servers");
    for (const std::string &id : _ids(servers.get(), k_prefix))
        admin.call("compute", "DELETE", "/servers/" + id, "", true);
    Q_CJSON routers = admin.list("network", "/routers", "routers");
    for (const std::string &router : _ids(routers.get(), k_prefix)) {
        Q_CJSON ports = admin.list("network", "/ports?device_id=" + router, "ports");
        const cJSON *p;
        cJSON_ArrayForEach(p, ports.get()) {
            if (std::string(_str(p, "device_owner")).rfind("network:router_interface", 0) != 0) continue;
            admin.call("network", "PUT", "/routers/" + router + "/remove_router_interface",
                       std::string("{\"port_id\": \"") + _str(p, "id") + "\"}", true);
        }
        admin.call("network", "DELETE", "/routers/" + router, "", true);
    }
    Q_CJSON nets = admin.list("network", "/networks", "networks");
    for (const std::string &id : _ids(nets.get(), k_prefix)) {
        Q_CJSON ports = admin.list("network", "/ports?network_id=" + id, "ports");
        for (const std::string &port : _ids(ports.get()))
            admin.call("network", "DELETE", "/ports/" + port, "", true);
        admin.call("network", "DELETE", "/networks/" + id, "", true);
    }
}

// The connected program: the main window with the topology view, a session
// of the given user in the given project.
struct TOPO_CLOUD {
    TEST_DIR dir;
    KVN_APP app;
    TOPO_CLOUD(const std::string &who, const std::string &project) {
        setenv("KVN_HOME", dir.path.c_str(), 1);
        kvn_paths_init();
        q_httpc_global_init();
        al_init_image_addon();
        memset(&app, 0, sizeof app);
        kvn_config_load(&app.config);
        // The program's own font, so the exported picture is the one a
        // user gets.
        al_init_ttf_addon();
        font = al_load_ttf_font(KVN_BINARY_DIR "/assets/fonts/inter.ttf", 14, 0);
        app.display = g_display;
        app.ui_font = font ? font : g_font;
        app.gui = q_gui_new_ctx(app.ui_font);
        q_gui_set_display(app.gui, g_display);
        q_gui_set_display_size(app.gui, k_dw, k_dh);
        app.api = kvn_api_load_dir(KVN_SOURCE_DIR "/resources/api");
        kvn_app_publish(&app);
        EXPECT_EQ(kvn_jobs_init(4), 0);
        kvn_theme_apply(app.gui, KVN_THEME_DARK);
        kvn_gui_main_build();
        KVN_PROFILE p;
        test_cloud_profile(who, &p);
        if (!project.empty()) q_strcpy(p.project_name, sizeof p.project_name, project.c_str());
        KVN_SESSION *s = kvn_session_new(&p);
        kvn_profile_wipe_secret(&p);
        if (kvn_session_authenticate(s, nullptr) != 0) {
            ADD_FAILURE() << "authentication of " << who << " in " << project;
            kvn_session_free(&s);
            return;
        }
        app.session = s;
        app.session_generation++;
        kvn_app_connect_changed();
    }
    ~TOPO_CLOUD() {
        kvn_app_disconnect();
        kvn_jobs_shutdown();
        kvn_gui_main_destroy();
        kvn_gui_dialogs_shutdown();
        q_gui_destroy_ctx(&app.gui);
        kvn_api_free(&app.api);
        kvn_app_publish(nullptr);
        unsetenv("KVN_HOME");
        if (font) al_destroy_font(font);
    }
    ALLEGRO_FONT *font = nullptr;
    KVN_TOPOLOGY_IDS ids() {
        KVN_TOPOLOGY_IDS t;
        kvn_gui_topology_ids(&t);
        return t;
    }
    void frame() {
        kvn_jobs_deliver();
        al_set_target_backbuffer(g_display);
        q_gui_draw(app.gui);
        kvn_gui_main_tick();
    }
    // Opens the view, which loads at once, and waits for the graph.
    const KVN_TOPO_GRAPH *load() {
        // The overview the connection opens on reports on the same status
        // line: on a busy cloud its answer could land after the topology's.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (strncmp(app.status_text, "overview loaded", 15) != 0 &&
               std::chrono::steady_clock::now() < end) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (kvn_gui_main_open_view("topology") != 0) return nullptr;
        frame();
        end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (std::chrono::steady_clock::now() < end) {
            frame();
            if (!ids().loading && ids().graph) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        frame();
        return ids().graph;
    }
    std::string status() { return q_gui_label_get_text(app.gui, ids().status); }
};

int _node(const KVN_TOPO_GRAPH *g, const std::string &id) {
    for (int i = 0; i < (int)g->nodes.size(); i++)
        if (id == g->nodes[i].id) return i;
    return -1;
}

const KVN_TOPO_LINK *_link(const KVN_TOPO_GRAPH *g, int a, int b) {
    for (const KVN_TOPO_LINK &l : g->links)
        if ((l.a == a && l.b == b) || (l.a == b && l.b == a)) return &l;
    return nullptr;
}

// The entries of a link text: one per port, ", " between them.
bool _has_entry(const std::string &text, const std::string &entry) {
    size_t start = 0;
    while (true) {
        const size_t end = text.find(", ", start);
        if (text.substr(start, end == std::string::npos ? std::string::npos : end - start) == entry)
            return true;
        if (end == std::string::npos) return false;
        start = end + 2;
    }
}

// The ports of `openstack port list --long -f json`: id, owner and the
// addresses as one text (blank between them).
struct CLI_PORT {
    std::string id, owner, addresses;
};
std::vector<CLI_PORT> _cli_ports(const std::string &extra) {
    CLOUD_RESULT r = os_cli(extra + "port list --long -f json", "demo");
    EXPECT_EQ(r.code, 0) << r.out;
    std::vector<CLI_PORT> out;
    Q_CJSON list(cJSON_Parse(r.out.c_str()));
    EXPECT_TRUE(cJSON_IsArray(list.get())) << r.out.substr(0, 500);
    const cJSON *p;
    cJSON_ArrayForEach(p, list.get()) {
        CLI_PORT port;
        port.id = _str(p, "ID");
        port.owner = _str(p, "Device Owner");
        // Newer clients print the addresses as objects, older ones as text.
        const cJSON *ips = cJSON_GetObjectItemCaseSensitive(p, "Fixed IP Addresses");
        std::vector<std::string> addresses;
        if (cJSON_IsArray(ips)) {
            const cJSON *ip;
            cJSON_ArrayForEach(ip, ips) addresses.push_back(_str(ip, "ip_address"));
        } else if (cJSON_IsString(ips)) {
            static const std::regex re("ip_address='([^']+)'");
            std::string text = ips->valuestring;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
                 ++it)
                addresses.push_back((*it)[1]);
        }
        for (const std::string &a : addresses)
            port.addresses += (port.addresses.empty() ? "" : " ") + a;
        out.push_back(port);
    }
    return out;
}

bool _linked_owner(const std::string &owner) {
    return owner.rfind("network:router_interface", 0) == 0 ||
           owner == "network:ha_router_replicated_interface" || owner == "network:router_gateway" ||
           owner.rfind("compute:", 0) == 0;
}

// Checks each CLI port against the graph; `where` maps a port id to its
// network and device from the API. Returns how many ports became links.
int _check_ports(const KVN_TOPO_GRAPH *g, const std::vector<CLI_PORT> &ports,
                 const std::map<std::string, std::pair<std::string, std::string>> &where, bool every) {
    int linked = 0;
    for (const CLI_PORT &p : ports) {
        auto it = where.find(p.id);
        if (it == where.end()) {
            // Made after the view's load (the demo project is shared with
            // other tests): it cannot be in the graph.
            EXPECT_FALSE(every) << "port " << p.id << " not in the API listing";
            continue;
        }
        const int net = _node(g, it->second.first), dev = _node(g, it->second.second);
        if (!_linked_owner(p.owner)) continue;
        if (every) {
            EXPECT_GE(net, 0) << "network of port " << p.id;
            EXPECT_GE(dev, 0) << "device of port " << p.id << " (" << p.owner << ")";
        }
        if (net < 0 || dev < 0) continue;
        const KVN_TOPO_LINK *l = _link(g, net, dev);
        if (!l) {
            ADD_FAILURE() << "no link for port " << p.id << " " << p.owner << " " << p.addresses;
            continue;
        }
        EXPECT_TRUE(_has_entry(l->address, p.addresses))
            << "port " << p.id << " " << p.addresses << " in \"" << l->address << "\"";
        EXPECT_EQ(l->gateway, p.owner == "network:router_gateway" ? 1 : 0) << p.id;
        linked++;
    }
    return linked;
}

std::map<std::string, std::pair<std::string, std::string>> _where(API &api) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    Q_CJSON ports = api.list("network", "/ports", "ports");
    const cJSON *p;
    cJSON_ArrayForEach(p, ports.get()) out[_str(p, "id")] = {_str(p, "network_id"), _str(p, "device_id")};
    return out;
}

// Every node's box lies inside the graph's size, which the view fits and
// exports: nothing is cut off the picture.
void _check_inside(const KVN_TOPO_GRAPH *g) {
    for (const KVN_TOPO_NODE &n : g->nodes) {
        EXPECT_GE(n.x - 95, 0) << n.id;
        EXPECT_GE(n.y - 23, 0) << n.id;
        EXPECT_LE(n.x + 95, g->width) << n.id;
        EXPECT_LE(n.y + 23, g->height) << n.id;
    }
}

bool _near(ALLEGRO_COLOR a, ALLEGRO_COLOR b) {
    return fabsf(a.r - b.r) < 0.02f && fabsf(a.g - b.g) < 0.02f && fabsf(a.b - b.b) < 0.02f;
}

} // namespace

TEST(TopologyCloud, DemoProjectAsTheCliListsIt) {
    API demo("demo");
    ASSERT_NE(demo.s, nullptr);
    TOPO_CLOUD m("demo", "");
    ASSERT_NE(m.app.session, nullptr);
    const KVN_TOPO_GRAPH *g = m.load();
    ASSERT_NE(g, nullptr) << m.app.status_text;
    EXPECT_EQ(std::string(m.app.status_text), "topology loaded");
    const auto where = _where(demo);
    const auto ports = _cli_ports("");

    // The demo project's own router on its network and on the public one.
    Q_CJSON routers = demo.list("network", "/routers?name=router1", "routers");
    ASSERT_EQ(cJSON_GetArraySize(routers.get()), 1);
    const cJSON *router = cJSON_GetArrayItem(routers.get(), 0);
    const int r = _node(g, _str(router, "id"));
    ASSERT_GE(r, 0);
    EXPECT_EQ(g->nodes[r].kind, KVN_TOPO_ROUTER);
    EXPECT_STREQ(g->nodes[r].label, "router1");
    const cJSON *gw = cJSON_GetObjectItemCaseSensitive(router, "external_gateway_info");
    const int pub = _node(g, _str(gw, "network_id"));
    ASSERT_GE(pub, 0);
    EXPECT_EQ(g->nodes[pub].kind, KVN_TOPO_EXTERNAL);
    EXPECT_STREQ(g->nodes[pub].label, "public");
    const KVN_TOPO_LINK *gl = _link(g, pub, r);
    ASSERT_NE(gl, nullptr);
    EXPECT_EQ(gl->gateway, 1);
    const cJSON *ip = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(gw, "external_fixed_ips"), 0);
    EXPECT_TRUE(_has_entry(gl->address, _str(ip, "ip_address"))) << gl->address;
    Q_CJSON nets = demo.list("network", "/networks?name=private", "networks");
    ASSERT_EQ(cJSON_GetArraySize(nets.get()), 1);
    const int priv = _node(g, _str(cJSON_GetArrayItem(nets.get(), 0), "id"));
    ASSERT_GE(priv, 0);
    EXPECT_EQ(g->nodes[priv].kind, KVN_TOPO_NETWORK);
    EXPECT_NE(std::string(g->nodes[priv].detail).find("10.0.0.0/24"), std::string::npos)
        << g->nodes[priv].detail;
    ASSERT_NE(_link(g, r, priv), nullptr);

    // Other tests add and remove servers of this project meanwhile: ports
    // made after the load are skipped, the others must all be there.
    EXPECT_GE(_check_ports(g, ports, where, false), 1);
    _check_inside(g);
}

TEST(TopologyCloud, FortyServerProjectMatchesTheListingsAndExports) {
    // The set-up is about three minutes of the network service's time (one
    // worker on SQLite): the bulk calls below keep it there.
    const auto t0 = std::chrono::steady_clock::now();
    API admin("admin");
    ASSERT_NE(admin.s, nullptr);
    _purge_leftovers(admin);
    const double purge_s = _seconds_since(t0);

    const std::string name = k_prefix + std::to_string(getpid());
    struct CLEANUP {
        API &admin;
        std::string project;
        ~CLEANUP() {
            if (!project.empty()) _purge_project(admin, project);
            _purge_leftovers(admin);
        }
    } cleanup{admin, ""};

    // The project, the demo user as its member and room for 40 servers.
    Q_CJSON proj = admin.call("identity", "POST", "/projects",
                              "{\"project\": {\"name\": \"" + name + "\", \"domain_id\": \"default\"}}");
    ASSERT_TRUE(proj);
    const std::string project = _str(cJSON_GetObjectItemCaseSensitive(proj.get(), "project"), "id");
    cleanup.project = project;
    Q_CJSON users = admin.list("identity", "/users?name=demo", "users");
    Q_CJSON roles = admin.list("identity", "/roles?name=member", "roles");
    ASSERT_EQ(cJSON_GetArraySize(users.get()), 1);
    ASSERT_EQ(cJSON_GetArraySize(roles.get()), 1);
    const std::string public_net = [&] {
        Q_CJSON l = admin.list("network", "/networks?name=public", "networks");
        return std::string(_str(cJSON_GetArrayItem(l.get(), 0), "id"));
    }();
    ASSERT_FALSE(public_net.empty());
    KVN_SESSION_INFO admin_info;
    ASSERT_EQ(kvn_session_info(admin.s, &admin_info), 0);
    const std::string admin_project = admin_info.project_id;
    std::string shared, hidden;
    _parallel({
        [&] {
            admin.call("identity", "PUT",
                       "/projects/" + project + "/users/" + _str(cJSON_GetArrayItem(users.get(), 0), "id") +
                           "/roles/" + _str(cJSON_GetArrayItem(roles.get(), 0), "id"));
        },
        [&] {
            admin.call("compute", "PUT", "/os-quota-sets/" + project,
                       R"({"quota_set": {"instances": 60, "cores": 400, "ram": 4000000}})");
        },
        [&] {
            admin.call(
                "network", "PUT", "/quotas/" + project,
                R"({"quota": {"port": 400, "network": 40, "subnet": 40, "router": 10, "floatingip": 20}})");
        },
        // Another project's (admin's) network shared with every project.
        [&] {
            Q_CJSON n = admin.call("network", "POST", "/networks",
                                   "{\"network\": {\"name\": \"" + name + "-shared\", \"shared\": true}}");
            shared = _str(cJSON_GetObjectItemCaseSensitive(n.get(), "network"), "id");
            admin.call("network", "POST", "/subnets",
                       "{\"subnet\": {\"network_id\": \"" + shared +
                           "\", \"ip_version\": 4, \"cidr\": \"10.78.0.0/24\", \"name\": \"" + name +
                           "-shared\"}}");
        },
        // An external network only admin sees: the project's router is
        // gatewayed on it below, and the view shows a placeholder.
        [&] {
            Q_CJSON n =
                admin.call("network", "POST", "/networks",
                           "{\"network\": {\"name\": \"" + name + "-ext\", \"router:external\": true}}");
            hidden = _str(cJSON_GetObjectItemCaseSensitive(n.get(), "network"), "id");
            admin.call("network", "POST", "/subnets",
                       "{\"subnet\": {\"network_id\": \"" + hidden +
                           "\", \"ip_version\": 4, \"cidr\": \"198.51.100.0/24\", \"name\": \"" + name +
                           "-ext\"}}");
            // External for the admin project alone: without the policy for
            // every project the network stays external but hidden.
            Q_CJSON rbac = admin.list("network", "/rbac-policies?object_id=" + hidden, "rbac_policies");
            admin.call("network", "POST", "/rbac-policies",
                       "{\"rbac_policy\": {\"object_type\": \"network\", \"object_id\": \"" + hidden +
                           "\", \"action\": \"access_as_external\", \"target_tenant\": \"" + admin_project +
                           "\"}}");
            for (const std::string &id : _ids(rbac.get()))
                admin.call("network", "DELETE", "/rbac-policies/" + id);
        },
    });
    ASSERT_FALSE(shared.empty());
    ASSERT_FALSE(hidden.empty());

    // The member builds the rest in the project.
    API member("demo", name);
    ASSERT_NE(member.s, nullptr);
    std::string nets_body = "{\"networks\": [";
    for (int i = 0; i < 10; i++)
        nets_body += std::string(i ? ", " : "") + "{\"name\": \"" + name + "-net" + std::to_string(i) + "\"}";
    Q_CJSON made = member.call("network", "POST", "/networks", nets_body + "]}");
    ASSERT_TRUE(made);
    const std::vector<std::string> nets = _ids(cJSON_GetObjectItemCaseSensitive(made.get(), "networks"));
    ASSERT_EQ(nets.size(), 10u);
    std::string subnets_body = "{\"subnets\": [";
    for (int i = 0; i < 10; i++)
        subnets_body += std::string(i ? ", " : "") + "{\"network_id\": \"" + nets[(size_t)i] +
                        "\", \"ip_version\": 4, \"cidr\": \"10.77." + std::to_string(i) + ".0/24\"}";
    made = member.call("network", "POST", "/subnets", subnets_body + "]}");
    ASSERT_TRUE(made);
    const std::vector<std::string> subnets = _ids(cJSON_GetObjectItemCaseSensitive(made.get(), "subnets"));
    ASSERT_EQ(subnets.size(), 10u);

    // Three routers: on the public network, without a gateway, and on the
    // hidden external network (set by admin); their interfaces on 4, 3 and
    // 3 networks. Each is built on its own thread, beside the servers: the
    // network service takes seconds per interface here.
    std::vector<std::string> routers(3);
    const int first_net[4] = {0, 4, 7, 10};
    std::vector<std::function<void()>> work;
    for (int r = 0; r < 3; r++)
        work.push_back([&, r] {
            std::string body = "{\"router\": {\"name\": \"" + name + "-router" + std::to_string(r) + "\"";
            if (r == 0) body += ", \"external_gateway_info\": {\"network_id\": \"" + public_net + "\"}";
            Q_CJSON rt = member.call("network", "POST", "/routers", body + "}}");
            routers[(size_t)r] = _str(cJSON_GetObjectItemCaseSensitive(rt.get(), "router"), "id");
            if (routers[(size_t)r].empty()) return;
            if (r == 2)
                admin.call("network", "PUT", "/routers/" + routers[2],
                           "{\"router\": {\"external_gateway_info\": {\"network_id\": \"" + hidden + "\"}}}");
            for (int n = first_net[r]; n < first_net[r + 1]; n++)
                member.call("network", "PUT", "/routers/" + routers[(size_t)r] + "/add_router_interface",
                            "{\"subnet_id\": \"" + subnets[(size_t)n] + "\"}");
        });

    // 40 servers of three ports each; the first ten have two ports on the
    // same network (one link, two texts). Attaching ports through the
    // compute service costs a binding update per port in the network
    // service, several seconds each on a busy machine (nearly all of the
    // half hour this set-up once took). The servers are booted without a
    // network in one request instead, and their ports made in bulk on the
    // network service as the compute service's own would look: owned by
    // "compute:nova", with the server as device. The listings, which are
    // all the view reads, are the same; the demo project's test covers
    // ports the compute service attached itself.
    std::vector<std::string> server_ids(40);
    std::string server_error;
    work.push_back([&] {
        Q_CJSON flavors = member.list("compute", "/flavors/detail", "flavors");
        std::string flavor;
        double ram = 1e18;
        const cJSON *f;
        cJSON_ArrayForEach(f, flavors.get()) {
            const double fr = cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(f, "ram"));
            if (fr < ram) {
                ram = fr;
                flavor = _str(f, "id");
            }
        }
        // The seeded image: other tests add and delete their own.
        Q_CJSON images = member.list("image", "/images?name=cirros-fake", "images");
        const std::string image = _str(cJSON_GetArrayItem(images.get(), 0), "id");
        if (flavor.empty() || image.empty()) {
            server_error = "no flavor or no image";
            return;
        }
        // A creation that times out may still have been made: the servers
        // are found by name before asking again.
        const std::string prefix = name + "-vm";
        auto find = [&] {
            Q_CJSON listed = member.list("compute", "/servers?name=^" + prefix, "servers", true);
            const cJSON *e;
            int found = 0;
            cJSON_ArrayForEach(e, listed.get()) {
                // Several servers of one request are named "<name>-<n>", n from 1.
                const std::string n = _str(e, "name");
                const int i = atoi(n.c_str() + prefix.size() + 1) - 1;
                if (i >= 0 && i < 40 && n.compare(0, prefix.size() + 1, prefix + "-") == 0) {
                    server_ids[(size_t)i] = _str(e, "id");
                    found++;
                }
            }
            return found;
        };
        for (int attempt = 0; attempt < 3 && find() < 40; attempt++) {
            if (attempt > 0 && find() > 0) {
                server_error = "only some of the 40 servers were made";
                return;
            }
            member.call("compute", "POST", "/servers",
                        "{\"server\": {\"name\": \"" + prefix + "\", \"imageRef\": \"" + image +
                            "\", \"flavorRef\": \"" + flavor +
                            "\", \"networks\": \"none\", \"min_count\": 40, \"max_count\": 40}}",
                        attempt < 2);
        }
        for (const std::string &id : server_ids)
            if (id.empty()) server_error = "a server is missing";
        if (!server_error.empty()) return;
        const std::vector<std::vector<std::string>> batches = {{nets[0], nets[1], nets[0]},
                                                               {nets[2], nets[3], shared},
                                                               {nets[4], nets[5], nets[6]},
                                                               {nets[7], nets[8], nets[9]}};
        // Each bulk call is one transaction, asked once: a call that timed
        // out on the client may still be committing, and asking again for
        // the ports it seemed to miss made duplicates.
        std::vector<std::array<std::string, 3>> wanted; // port name, network, server
        for (int srv = 0; srv < 40; srv++)
            for (int k = 0; k < 3; k++)
                wanted.push_back({name + "-vm" + std::to_string(srv) + "-" + std::to_string(k),
                                  batches[(size_t)srv / 10][(size_t)k], server_ids[(size_t)srv]});
        for (size_t i = 0; i < wanted.size(); i += 40) {
            std::string body = "{\"ports\": [";
            for (size_t k = i; k < wanted.size() && k < i + 40; k++)
                body += std::string(k > i ? ", " : "") + "{\"name\": \"" + wanted[k][0] +
                        "\", \"network_id\": \"" + wanted[k][1] + "\", \"device_id\": \"" + wanted[k][2] +
                        "\", \"device_owner\": \"compute:nova\"}";
            // A bulk call can wait longer than our time-out behind the
            // other tests' calls and still be made: the listing below tells.
            member.call("network", "POST", "/ports", body + "]}", true);
        }
        std::set<std::string> made_ports;
        const auto ports_end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (made_ports.size() < wanted.size() && std::chrono::steady_clock::now() < ports_end) {
            Q_CJSON all = member.list("network", "/ports?device_owner=compute:nova", "ports", true);
            const cJSON *p;
            cJSON_ArrayForEach(p, all.get()) made_ports.insert(_str(p, "name"));
            if (made_ports.size() < wanted.size()) std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        if (made_ports.size() != wanted.size())
            server_error =
                std::to_string(made_ports.size()) + " of " + std::to_string(wanted.size()) + " ports made";
    });
    _parallel(work);
    for (const std::string &r : routers)
        ASSERT_FALSE(r.empty());
    ASSERT_EQ(server_error, "");

    int active = 0;
    std::string failed;
    const auto boot_end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (active < 40 && failed.empty() && std::chrono::steady_clock::now() < boot_end) {
        Q_CJSON servers = member.list("compute", "/servers/detail", "servers", true);
        if (!servers) continue;
        active = 0;
        const cJSON *s;
        cJSON_ArrayForEach(s, servers.get()) {
            active += !strcmp(_str(s, "status"), "ACTIVE");
            if (!strcmp(_str(s, "status"), "ERROR")) {
                char *fault = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(s, "fault"));
                failed = std::string(_str(s, "name")) + ": " + (fault ? fault : "");
                cJSON_free(fault);
            }
        }
        if (active < 40) std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ASSERT_EQ(active, 40) << failed;

    // Floating IPs on four ports of the network behind the public router.
    Q_CJSON fip_ports =
        member.list("network", "/ports?device_owner=compute:nova&network_id=" + nets[1], "ports");
    std::vector<std::string> fip_devices;
    work.clear();
    for (int i = 0; i < 4 && i < cJSON_GetArraySize(fip_ports.get()); i++) {
        const cJSON *p = cJSON_GetArrayItem(fip_ports.get(), i);
        fip_devices.push_back(_str(p, "device_id"));
        const std::string port = _str(p, "id");
        work.push_back([&, port] {
            // A creation that timed out on our side may still have been
            // made: ask again only when the port has none.
            const std::string body = "{\"floatingip\": {\"floating_network_id\": \"" + public_net +
                                     "\", \"port_id\": \"" + port + "\"}}";
            if (member.call("network", "POST", "/floatingips", body, true)) return;
            Q_CJSON had = member.list("network", "/floatingips?port_id=" + port, "floatingips");
            if (cJSON_GetArraySize(had.get()) == 0) member.call("network", "POST", "/floatingips", body);
        });
    }
    _parallel(work);
    ASSERT_EQ(fip_devices.size(), 4u);
    const double built_s = _seconds_since(t0);

    // The view's own job, as the project's member.
    TOPO_CLOUD m("demo", name);
    ASSERT_NE(m.app.session, nullptr);
    const KVN_TOPO_GRAPH *g = m.load();
    ASSERT_NE(g, nullptr) << m.app.status_text;
    const double loaded_s = _seconds_since(t0);
    EXPECT_EQ(std::string(m.app.status_text), "topology loaded");
    const auto where = _where(member);
    const auto ports = _cli_ports("--os-project-name " + quote(name) + " ");
    const double cli_s = _seconds_since(t0);

    // Ten interfaces and 120 server ports, each a link or a merged entry.
    EXPECT_EQ(ports.size(), 130u);
    EXPECT_EQ(_check_ports(g, ports, where, true), 130);

    // Nodes: the visible networks (shared ones of other projects included),
    // the three routers, the 40 servers, public and a placeholder for the
    // external network this project cannot see.
    Q_CJSON visible = member.list("network", "/networks", "networks");
    int internal = 0, external = 0;
    const cJSON *n;
    cJSON_ArrayForEach(n, visible.get()) {
        const bool ext = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(n, "router:external"));
        (ext ? external : internal)++;
        const int i = _node(g, _str(n, "id"));
        ASSERT_GE(i, 0) << _str(n, "name");
        EXPECT_EQ(g->nodes[i].kind, ext ? KVN_TOPO_EXTERNAL : KVN_TOPO_NETWORK) << _str(n, "name");
    }
    EXPECT_EQ(kvn_topology_count(g, KVN_TOPO_EXTERNAL), external + 1);
    EXPECT_EQ(kvn_topology_count(g, KVN_TOPO_ROUTER), 3);
    EXPECT_EQ(kvn_topology_count(g, KVN_TOPO_NETWORK), internal);
    EXPECT_EQ(kvn_topology_count(g, KVN_TOPO_SERVER), 40);
    EXPECT_EQ(m.status(), std::to_string(external + 1) + " external, 3 routers, " + std::to_string(internal) +
                              " networks, 40 servers ");
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(std::string(g->nodes[_node(g, nets[(size_t)i])].detail),
                  "10.77." + std::to_string(i) + ".0/24");
    const int ph = _node(g, hidden);
    ASSERT_GE(ph, 0);
    EXPECT_EQ(g->nodes[ph].kind, KVN_TOPO_EXTERNAL);
    EXPECT_EQ(g->nodes[ph].json, nullptr);
    EXPECT_EQ(std::string(g->nodes[ph].label), "external " + hidden.substr(0, 8));
    const std::string details = kvn_topology_details(g, ph);
    EXPECT_EQ(details.substr(details.size() - 29), "(not visible to this project)");

    // Gateways: the routers' own answers give their addresses.
    Q_CJSON rlist = member.list("network", "/routers", "routers");
    const cJSON *rt;
    cJSON_ArrayForEach(rt, rlist.get()) {
        const cJSON *gw = cJSON_GetObjectItemCaseSensitive(rt, "external_gateway_info");
        const std::string net = _str(gw, "network_id");
        if (net.empty()) continue;
        const KVN_TOPO_LINK *l = _link(g, _node(g, net), _node(g, _str(rt, "id")));
        ASSERT_NE(l, nullptr) << _str(rt, "name");
        EXPECT_EQ(l->gateway, 1);
        std::string want;
        const cJSON *ip;
        cJSON_ArrayForEach(ip, cJSON_GetObjectItemCaseSensitive(gw, "external_fixed_ips")) want +=
            (want.empty() ? "" : " ") + std::string(_str(ip, "ip_address"));
        EXPECT_EQ(std::string(l->address), want) << _str(rt, "name");
    }
    // 2 gateways, 10 interfaces, and per server its networks: two for the
    // first ten (two ports on one), three for the others.
    EXPECT_EQ(g->links.size(), 2u + 10u + 10u * 2 + 30u * 3);
    for (const std::string &dev : fip_devices)
        EXPECT_NE(std::string(g->nodes[_node(g, dev)].detail).find("FIP 203.0.113."), std::string::npos)
            << g->nodes[_node(g, dev)].detail;
    _check_inside(g);

    // The whole graph as a PNG in both themes, read back: its size, the
    // background and a server's kind stripe.
    for (int theme : {KVN_THEME_DARK, KVN_THEME_LIGHT}) {
        kvn_theme_apply(m.app.gui, theme);
        const std::string file = m.dir.file(theme == KVN_THEME_DARK ? "topo-dark.png" : "topo-light.png");
        ASSERT_EQ(kvn_gui_topology_export(file.c_str()), 0) << m.app.status_text;
        ALLEGRO_BITMAP *png = al_load_bitmap(file.c_str());
        ASSERT_NE(png, nullptr);
        EXPECT_EQ(al_get_bitmap_width(png), (int)ceilf(g->width + 40));
        EXPECT_EQ(al_get_bitmap_height(png), (int)ceilf(g->height + 40));
        const KVN_PALETTE *p = kvn_theme_current();
        EXPECT_TRUE(_near(al_get_pixel(png, 2, 2), p->background));
        const KVN_TOPO_NODE &server = g->nodes[_node(g, fip_devices[0])];
        EXPECT_TRUE(
            _near(al_get_pixel(png, (int)(20 + server.x - 95 + 3), (int)(20 + server.y)), p->series[2]));
        al_destroy_bitmap(png);
        // A copy to look at, on request.
        const char *keep = getenv("KVN_TOPOLOGY_PNG_DIR");
        if (keep && *keep)
            test_write_file(std::string(keep) + "/topo-40-" + (theme == KVN_THEME_DARK ? "dark" : "light") +
                                ".png",
                            test_read_file(file));
    }
    const double checked_s = _seconds_since(t0);
    m.frame();
    printf("timing: purge %.1f s, built %.1f s, loaded %.1f s, CLI %.1f s, checked %.1f s\n", purge_s,
           built_s, loaded_s, cli_s, checked_s);
}
