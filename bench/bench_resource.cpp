// The resource panel at cloud scale, in the real main window on an X display.
// Set-up: a project of its own ("kvn-bench-resource", admin as member) holding
// `count` items of a cheap resource made through the API:
//   - image (the default): Glance image records without data, named
//     "kvn-bench-img-NNNNN", made by a few requests at once on worker threads
//     (about ten a second each on the local cloud);
//   - port: Neutron ports on a network without subnets, made with the bulk
//     create, 10 per call (a loaded Neutron takes about a second per port, and
//     a call must end within the client's timeout), with the port quota lifted.
// Then, medians of the runs:
//   - request -> grid filled and drawn, through the panel's own Refresh,
//     against the same pages (the descriptor's list path and its next links)
//     fetched with libcurl and parsed with cJSON, and against
//     `openstack image list -f value` (or `port list`) in the project;
//   - a frame while typing into the filter (the key event, the refill and
//     the draw) with 10,000 rows against the same with 100 rows;
//   - RSS with 10,000 items listed against the idle connected program, in
//     this process and in the program binary itself (the build's, or the
//     one named by --program, e.g. an installed copy), which is started
//     with --env on the project and driven by its own --script.
// When the cloud holds fewer than 10,000 items, the frame and RSS figures
// use its answer repeated (ids made distinct) up to 10,000, and say so.
// Everything the project holds goes at the end with the project, and with
// --cleanup alone (the driver runs that on an interrupt too).
// --offline needs no cloud: the panel takes a made-up Glance image list of
// 10,000 records (and of 100) as if the list job had delivered it, and only
// the filter frames are measured.
//
// usage: bench_resource <source dir> [count] [runs] [image|port] [--program PATH]
//        bench_resource <source dir> --offline [rounds]
//        bench_resource <source dir> --cleanup
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <algorithm>
#include <atomic>
#include <cJSON.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <curl/curl.h>
#include <string>
#include <thread>
#include <vector>

#include "kvn_api.h"
#include "kvn_app.h"
#include "kvn_config.h"
#include "kvn_gui_main.h"
#include "kvn_gui_resource.h"
#include "kvn_jobs.h"
#include "kvn_paths.h"
#include "kvn_session.h"
#include "kvn_test_util.h"
#include "kvn_theme.h"
#include "q_common.h"
#include "q_gui.h"
#include "q_http_client.h"

namespace {
using CLOCK = std::chrono::steady_clock;
const char *const k_project = "kvn-bench-resource";
const char *const k_image_prefix = "kvn-bench-img-";
const int k_bulk = 10, k_image_workers = 10, k_scale = 10000, k_small = 100, k_dw = 1600, k_dh = 1000;

// The resource the benchmark fills the project with.
struct KIND {
    const char *name;     // on the command line
    const char *resource; // descriptor id
    const char *service, *key;
};
const KIND k_kinds[] = {
    {"image", "image.image", "image", "images"},
    {"port", "network.port", "network", "ports"},
};

double ms_since(CLOCK::time_point t0) {
    return std::chrono::duration<double, std::milli>(CLOCK::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long rss_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "VmRSS:", 6)) kib = atol(line + 6);
    fclose(f);
    return kib;
}

std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}

KVN_SESSION *login(const char *project) {
    KVN_PROFILE p;
    test_cloud_profile("admin", &p);
    if (project) q_strcpy(p.project_name, sizeof p.project_name, project);
    KVN_SESSION *s = kvn_session_new(&p);
    kvn_profile_wipe_secret(&p);
    if (kvn_session_authenticate(s, nullptr) != 0) {
        char err[1024];
        kvn_session_last_error(s, err, sizeof err);
        fprintf(stderr, "bench_resource: cannot log in to %s: %s\n", project ? project : "admin", err);
        kvn_session_free(&s);
    }
    return s;
}

// The answer's JSON, or null with the error printed.
cJSON *call(KVN_SESSION *s, const char *service, const char *method, const std::string &path,
            const char *body = nullptr) {
    Q_CJSON b(body ? cJSON_Parse(body) : nullptr);
    KVN_RESULT *r = kvn_session_call(s, service, method, path.c_str(), b.get(), nullptr, nullptr);
    cJSON *out = nullptr;
    if (kvn_result_ok(r)) {
        out = r->json ? r->json : cJSON_CreateObject();
        r->json = nullptr;
    } else {
        fprintf(stderr, "bench_resource: %s %s: %s\n", method, path.c_str(), r ? r->error : "no answer");
    }
    kvn_result_free(&r);
    return out;
}

std::string first_id(const cJSON *answer, const char *key) {
    const cJSON *a = cJSON_GetObjectItem(answer, key);
    const cJSON *id = cJSON_GetObjectItem(cJSON_GetArrayItem(a, 0), "id");
    return cJSON_IsString(id) ? id->valuestring : "";
}

// The project, with admin as a member and ports without a quota; empty on
// failure.
std::string ensure_project(KVN_SESSION *admin) {
    Q_CJSON found(call(admin, "identity", "GET", std::string("/v3/projects?name=") + k_project));
    std::string id = first_id(found.get(), "projects");
    if (id.empty()) {
        std::string body = std::string(R"({"project": {"name": ")") + k_project +
                           R"(", "domain_id": "default", "description": "kelvane resource benchmark"}})";
        Q_CJSON made(call(admin, "identity", "POST", "/v3/projects", body.c_str()));
        const cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(made.get(), "project"), "id");
        if (!cJSON_IsString(v)) return "";
        id = v->valuestring;
    }
    KVN_SESSION_INFO info;
    kvn_session_info(admin, &info);
    Q_CJSON roles(call(admin, "identity", "GET", "/v3/roles?name=member"));
    const std::string role = first_id(roles.get(), "roles");
    Q_CJSON put(
        call(admin, "identity", "PUT", "/v3/projects/" + id + "/users/" + info.user_id + "/roles/" + role));
    Q_CJSON quota(call(admin, "network", "PUT", "/quotas/" + id, R"({"quota": {"port": -1}})"));
    return put && quota ? id : "";
}

// Deletes ids with a few requests in flight, as the CLI would one by one.
void delete_all(KVN_SESSION *s, const char *service, const std::string &prefix,
                const std::vector<std::string> &ids, int at_once = 4) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < at_once; w++)
        workers.emplace_back([&] {
            for (size_t i = next++; i < ids.size(); i = next++) {
                KVN_RESULT *r = kvn_session_call(s, service, "DELETE", (prefix + ids[i]).c_str(), nullptr,
                                                 nullptr, nullptr);
                kvn_result_free(&r);
            }
        });
    for (auto &t : workers)
        t.join();
}

// Every page; `name_prefix` keeps only the items so named.
std::vector<std::string> list_ids(KVN_SESSION *s, const char *service, const std::string &path,
                                  const char *key, const char *name_prefix = nullptr) {
    KVN_RESULT *r = kvn_call_paged(s, service, path.c_str(), key, nullptr);
    std::vector<std::string> ids;
    if (!kvn_result_ok(r) || r->error[0])
        fprintf(stderr, "bench_resource: GET %s: %s\n", path.c_str(), r ? r->error : "no answer");
    const cJSON *it;
    cJSON_ArrayForEach(it, cJSON_GetObjectItem(kvn_result_ok(r) ? r->json : nullptr, key)) {
        const cJSON *id = cJSON_GetObjectItem(it, "id");
        const cJSON *name = cJSON_GetObjectItem(it, "name");
        if (name_prefix &&
            !(cJSON_IsString(name) && !strncmp(name->valuestring, name_prefix, strlen(name_prefix))))
            continue;
        if (cJSON_IsString(id)) ids.emplace_back(id->valuestring);
    }
    kvn_result_free(&r);
    return ids;
}

std::string images_path(const std::string &project) {
    return "/images?limit=1000&owner=" + project;
}

void cleanup(void) {
    KVN_SESSION *admin = login(nullptr);
    if (!admin) return;
    Q_CJSON found(call(admin, "identity", "GET", std::string("/v3/projects?name=") + k_project));
    const std::string project = first_id(found.get(), "projects");
    if (project.empty()) {
        kvn_session_free(&admin);
        return;
    }
    // Images are listed by the project's own session: only its members see
    // its private images whatever the policy says of admins.
    KVN_SESSION *own = login(k_project);
    // A create the client gave up on may still land: rounds until nothing
    // is left.
    bool empty = false;
    for (int round = 0; round < 6 && !empty; round++) {
        std::vector<std::string> images;
        if (own) images = list_ids(own, "image", images_path(project), "images");
        fprintf(stderr, "bench_resource: removing %zu images...\n", images.size());
        if (own) delete_all(own, "image", "/images/", images, k_image_workers);
        std::vector<std::string> ids =
            list_ids(admin, "network", "/ports?fields=id&project_id=" + project, "ports");
        fprintf(stderr, "bench_resource: removing %zu ports...\n", ids.size());
        delete_all(admin, "network", "/ports/", ids);
        delete_all(admin, "network", "/networks/",
                   list_ids(admin, "network", "/networks?fields=id&project_id=" + project, "networks"));
        empty = list_ids(admin, "network", "/networks?fields=id&project_id=" + project, "networks").empty() &&
                (!own || list_ids(own, "image", images_path(project), "images").empty());
        if (!empty) std::this_thread::sleep_for(std::chrono::seconds(round < 2 ? 5 : 20));
    }
    kvn_session_free(&own);
    if (!empty) {
        // Images of a deleted project would be orphans nobody sees.
        fprintf(stderr, "bench_resource: items are left in project %s; run --cleanup again\n", k_project);
        kvn_session_free(&admin);
        return;
    }
    Q_CJSON q(call(admin, "network", "DELETE", "/quotas/" + project));
    Q_CJSON gone(call(admin, "identity", "DELETE", "/v3/projects/" + project));
    kvn_session_free(&admin);
}

// `count` image records without data in the project, several requests at
// once; -1 on failure.
int fill_images(KVN_SESSION *s, const std::string &project, int count) {
    const std::vector<std::string> have =
        list_ids(s, "image", images_path(project), "images", k_image_prefix);
    const int start = (int)have.size();
    std::atomic<int> next{start}, made{0}, failed{0};
    auto t0 = CLOCK::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < k_image_workers; w++)
        workers.emplace_back([&] {
            for (int i = next++; i < count && !g_stop && failed < 20; i = next++) {
                char body[160];
                snprintf(body, sizeof body,
                         R"({"name": "%s%05d", "visibility": "private", "disk_format": "raw", )"
                         R"("container_format": "bare"})",
                         k_image_prefix, i);
                Q_CJSON b(cJSON_Parse(body));
                KVN_RESULT *r = kvn_session_call(s, "image", "POST", "/images", b.get(), nullptr, nullptr);
                if (kvn_result_ok(r)) {
                    const int n = ++made;
                    if (n % 500 == 0 || start + n == count)
                        fprintf(stderr, "bench_resource: %d / %d images (%.1f a second)\n", start + n, count,
                                n / (ms_since(t0) / 1e3));
                } else {
                    failed++;
                    fprintf(stderr, "bench_resource: POST /images: %s\n", r ? r->error : "no answer");
                }
                kvn_result_free(&r);
            }
        });
    for (auto &t : workers)
        t.join();
    if (made > 0)
        fprintf(stderr, "bench_resource: made %d images in %.1f s with %d requests at once\n", made.load(),
                ms_since(t0) / 1e3, k_image_workers);
    return g_stop || failed ? -1 : 0;
}

// The network of the project and `count` ports on it; -1 on failure.
int fill_ports(KVN_SESSION *s, int count) {
    Q_CJSON nets(call(s, "network", "GET", std::string("/networks?name=") + k_project));
    std::string net = first_id(nets.get(), "networks");
    if (net.empty()) {
        std::string body = std::string(R"({"network": {"name": ")") + k_project + "\"}}";
        Q_CJSON made(call(s, "network", "POST", "/networks", body.c_str()));
        const cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(made.get(), "network"), "id");
        if (!cJSON_IsString(v)) return -1;
        net = v->valuestring;
    }
    Q_CJSON have(call(s, "network", "GET", "/ports?fields=id&network_id=" + net));
    int n = cJSON_GetArraySize(cJSON_GetObjectItem(have.get(), "ports"));
    while (n < count && !g_stop) {
        const int batch = std::min(k_bulk, count - n);
        Q_CJSON body(cJSON_CreateObject());
        cJSON *ports = cJSON_AddArrayToObject(body.get(), "ports");
        for (int i = 0; i < batch; i++) {
            cJSON *p = cJSON_CreateObject();
            cJSON_AddStringToObject(p, "network_id", net.c_str());
            cJSON_AddStringToObject(p, "name", ("kvn-bench-port-" + std::to_string(n + i)).c_str());
            cJSON_AddItemToArray(ports, p);
        }
        auto t0 = CLOCK::now();
        KVN_RESULT *r = kvn_session_call(s, "network", "POST", "/ports", body.get(), nullptr, nullptr);
        const bool ok = kvn_result_ok(r);
        if (!ok) fprintf(stderr, "bench_resource: bulk create: %s\n", r ? r->error : "no answer");
        kvn_result_free(&r);
        if (!ok) return -1;
        n += batch;
        fprintf(stderr, "bench_resource: %d / %d ports (%.1f s for %d)\n", n, count, ms_since(t0) / 1e3,
                batch);
    }
    return g_stop ? -1 : 0;
}

size_t on_body(char *p, size_t n, size_t m, void *user) {
    static_cast<std::string *>(user)->append(p, n * m);
    return n * m;
}

// The same pages as the panel with libcurl and cJSON only: the descriptor's
// list path, then the next links the answers carry (Neutron's "ports_links",
// Glance's "next"), mapped onto the catalog endpoint as the panel does.
int curl_list(const std::string &base, const char *list_path, const char *key, const std::string &token) {
    CURL *c = curl_easy_init();
    curl_slist *h = curl_slist_append(nullptr, ("X-Auth-Token: " + token).c_str());
    h = curl_slist_append(h, "Accept: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    char url[KVN_URL_MAX];
    kvn_url_join(base.c_str(), list_path, url, sizeof url);
    int total = 0;
    while (url[0]) {
        std::string body;
        curl_easy_setopt(c, CURLOPT_URL, url);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(c) != CURLE_OK) break;
        cJSON *doc = cJSON_Parse(body.c_str());
        total += cJSON_GetArraySize(cJSON_GetObjectItem(doc, key));
        const char *next = kvn_next_link(doc, key);
        if (!next || kvn_page_url(base.c_str(), next, url, sizeof url) != 0) url[0] = 0;
        cJSON_Delete(doc);
    }
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    return total;
}

struct BENCH {
    KVN_APP app;
    ALLEGRO_DISPLAY *display = nullptr;
    const KVN_RESOURCE *res = nullptr;
    KVN_RES_IDS ids;
    void pump() {
        kvn_jobs_deliver();
        kvn_gui_main_tick();
    }
    void frame() {
        al_set_target_backbuffer(display);
        al_clear_to_color(kvn_theme_current()->background);
        q_gui_draw(app.gui);
        // Waits for the drawing to land, as the flip of a real frame would.
        ALLEGRO_BITMAP *bb = al_get_backbuffer(display);
        ALLEGRO_LOCKED_REGION *r =
            al_lock_bitmap_region(bb, 0, 0, 1, 1, ALLEGRO_PIXEL_FORMAT_ANY, ALLEGRO_LOCK_READONLY);
        if (r) al_unlock_bitmap(bb);
        al_flip_display();
    }
    void refresh_ids() { kvn_gui_resource_ids(res, &ids); }
    bool wait_loaded() {
        for (;;) {
            pump();
            refresh_ids();
            if (!ids.loading) return ids.loaded;
            if (g_stop) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    void key(int keycode, int unichar) {
        ALLEGRO_EVENT ev;
        memset(&ev, 0, sizeof ev);
        ev.type = ALLEGRO_EVENT_KEY_CHAR;
        ev.keyboard.keycode = keycode;
        ev.keyboard.unichar = unichar;
        ev.keyboard.display = display;
        q_gui_process_event(app.gui, &ev);
    }
    // Median frame of typing text into the filter and erasing it again, one
    // key per frame.
    // The key's own share (the refill) goes to key_ms when asked for.
    double typing_frame(const std::string &text, int rounds, double *key_ms = nullptr) {
        q_gui_set_focus(app.gui, ids.filter);
        std::vector<double> f, k;
        auto one = [&](int keycode, int unichar) {
            auto t0 = CLOCK::now();
            key(keycode, unichar);
            k.push_back(ms_since(t0));
            frame();
            f.push_back(ms_since(t0));
        };
        for (int r = 0; r < rounds; r++) {
            for (char c : text)
                one(0, c);
            for (size_t i = 0; i < text.size(); i++)
                one(ALLEGRO_KEY_BACKSPACE, 8);
        }
        if (key_ms) *key_ms = median(k);
        return median(f);
    }
};

// The answer's items repeated up to n, each copy with its own id and name.
cJSON *repeat_answer(const cJSON *answer, const char *key, int n) {
    const cJSON *items = cJSON_GetObjectItem(answer, key);
    const int have = cJSON_GetArraySize(items);
    cJSON *out = cJSON_CreateObject();
    cJSON *arr = cJSON_AddArrayToObject(out, key);
    for (int i = 0; i < n && have > 0; i++) {
        cJSON *copy = cJSON_Duplicate(cJSON_GetArrayItem(items, i % have), 1);
        if (i >= have) {
            char id[64], name[64];
            snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", i, i);
            snprintf(name, sizeof name, "kvn-bench-copy-%d", i);
            cJSON_ReplaceItemInObject(copy, "id", cJSON_CreateString(id));
            cJSON_ReplaceItemInObject(copy, "name", cJSON_CreateString(name));
        }
        cJSON_AddItemToArray(arr, copy);
    }
    return out;
}

// A Glance image list answer of n records as a real image service sends
// them, named "kvn-bench-img-NNNNN" as the cloud runs name theirs; a few
// are queued or killed so rows carry both status colours.
cJSON *synthetic_images(int n) {
    cJSON *out = cJSON_CreateObject();
    cJSON *arr = cJSON_AddArrayToObject(out, "images");
    for (int i = 0; i < n; i++) {
        char id[64], name[64], path[128];
        snprintf(id, sizeof id, "%08x-5d1c-4e0b-9a3f-%012d", 0x6a000000 + i, i);
        snprintf(name, sizeof name, "%s%05d", k_image_prefix, i);
        cJSON *img = cJSON_CreateObject();
        cJSON_AddStringToObject(img, "id", id);
        cJSON_AddStringToObject(img, "name", name);
        cJSON_AddStringToObject(img, "status", i % 97 == 5 ? "queued" : i % 89 == 7 ? "killed" : "active");
        cJSON_AddStringToObject(img, "visibility", i % 3 ? "private" : "shared");
        cJSON_AddStringToObject(img, "disk_format", i % 2 ? "raw" : "qcow2");
        cJSON_AddStringToObject(img, "container_format", "bare");
        if (i % 4)
            cJSON_AddNumberToObject(img, "size", 12716032.0 + i * 4096.0);
        else
            cJSON_AddNullToObject(img, "size");
        cJSON_AddNullToObject(img, "checksum");
        cJSON_AddNumberToObject(img, "min_disk", 0);
        cJSON_AddNumberToObject(img, "min_ram", 0);
        cJSON_AddBoolToObject(img, "protected", i % 10 == 0);
        cJSON_AddBoolToObject(img, "os_hidden", false);
        cJSON_AddStringToObject(img, "owner", "5e2d1c0b9a8f4e7d6c5b4a3f2e1d0c9b");
        char when[32];
        snprintf(when, sizeof when, "2026-12-%02dT%02d:%02d:%02dZ", 1 + i % 9, i % 24, i % 60, (i / 60) % 60);
        cJSON_AddStringToObject(img, "created_at", when);
        cJSON_AddStringToObject(img, "updated_at", when);
        cJSON_AddItemToObject(img, "tags", cJSON_CreateArray());
        snprintf(path, sizeof path, "/v2/images/%s", id);
        cJSON_AddStringToObject(img, "self", path);
        snprintf(path, sizeof path, "/v2/images/%s/file", id);
        cJSON_AddStringToObject(img, "file", path);
        cJSON_AddStringToObject(img, "schema", "/v2/schemas/image");
        cJSON_AddItemToArray(arr, img);
    }
    return out;
}

std::string load_average(void) {
    char buf[128] = "";
    FILE *f = fopen("/proc/loadavg", "r");
    if (f) {
        if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
        fclose(f);
    }
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

// The filter frames without a cloud: the same typing over 100 and 10,000
// records. "kvn-bench" keeps every row at every key (the grid refilled
// whole); "img-0042" narrows from every row to ten and widens back.
int offline(BENCH &b, int rounds) {
    if (kvn_gui_main_open_view("image.image") != 0) return 1;
    b.refresh_ids();
    struct TEXT {
        const char *text, *what;
    } const texts[] = {{"kvn-bench", "every row kept"}, {"img-0042", "narrowing to 10 rows"}};
    printf("load average before: %s\n", load_average().c_str());
    int rc = 0;
    // An untimed pass first: the glyph cache and the allocator settle.
    kvn_gui_resource_fill(b.res, synthetic_images(k_scale));
    b.typing_frame(texts[0].text, 1);
    for (const TEXT &t : texts) {
        // Rounds alternate between the two sizes so that a change of load
        // on the shared machine falls on both.
        std::vector<double> small, big, small_key, big_key;
        for (int r = 0; r < rounds; r++) {
            double k = 0;
            kvn_gui_resource_fill(b.res, synthetic_images(k_small));
            b.refresh_ids();
            b.frame();
            small.push_back(b.typing_frame(t.text, 1, &k));
            small_key.push_back(k);
            kvn_gui_resource_fill(b.res, synthetic_images(k_scale));
            b.refresh_ids();
            b.frame();
            big.push_back(b.typing_frame(t.text, 1, &k));
            big_key.push_back(k);
            b.refresh_ids();
            if (b.ids.item_count != k_scale) rc = 1;
        }
        const double s = median(small), l = median(big);
        printf("filter typing frame \"%s\" (%s; key, refill, draw): %d rows %.2f ms, %d rows %.2f ms, "
               "ratio %.2fx (goal <= 1.2), medians of %d rounds; the key alone %.2f ms / %.2f ms\n",
               t.text, t.what, k_scale, l, k_small, s, s > 0 ? l / s : 0, rounds, median(big_key),
               median(small_key));
    }
    printf("load average after: %s\n", load_average().c_str());
    return rc;
}
} // namespace

// The program binary's RSS on the benchmark's project: once idle on the
// one-row list of its projects, once with the resource listed. Its script waits on a file after
// the view settled; the log line of that step says when to read the RSS.
long program_rss(const std::string &program, const char *view) {
    TEST_DIR dir;
    const std::string stop = dir.file("stop");
    test_write_file(dir.file("s.kvs"), std::string("timeout 900\n"
                                                   "wait status \"connected as\"\n"
                                                   "wait idle\n"
                                                   "wait file ") +
                                           stop + " 3600\nclose\nclick Yes in Quit\n");
    std::vector<std::string> env = {"KVN_HOME=" + dir.path, "-OS_CLOUD", "-OS_CLIENT_CONFIG_FILE",
                                    "-OS_PROJECT_ID"};
    for (auto &kv : test_cloud_openrc("admin"))
        env.push_back(kv.first + "=" + (kv.first == "OS_PROJECT_NAME" ? std::string(k_project) : kv.second));
    TEST_PROC p;
    if (!test_spawn(&p, {program, "-v", "2", "--env", "--open", view, "--script", dir.file("s.kvs")}, env))
        return -1;
    long kib = -1;
    if (p.wait_for("script line 4: the file", 1800000)) {
        // The last answer delivered and drawn, the allocator settled.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/status", p.pid);
        if (FILE *f = fopen(path, "r")) {
            char line[256];
            while (fgets(line, sizeof line, f))
                if (!strncmp(line, "VmRSS:", 6)) kib = atol(line + 6);
            fclose(f);
        }
    } else {
        fprintf(stderr, "bench_resource: %s did not settle on %s:\n%s\n", program.c_str(), view,
                p.err.substr(p.err.size() > 3000 ? p.err.size() - 3000 : 0).c_str());
    }
    test_write_file(stop, "go\n");
    if (p.wait_exit(120000) != 0) kib = -1;
    return kib;
}

int main(int argc, char **argv) {
    set_log_level(Q_LOG_ERR);
    if (argc < 2) {
        fprintf(stderr, "usage: bench_resource <source dir> [count] [runs] [image|port] | <source dir> "
                        "--offline [rounds] "
                        "| <source dir> --cleanup\n");
        return 2;
    }
    std::string program;
    for (int i = 2; i + 1 < argc; i++)
        if (!strcmp(argv[i], "--program")) {
            program = argv[i + 1];
            argc = i; // the options before it keep their places
        }
    const std::string source = argv[1];
    if (program.empty()) program = source + "/build/release/kelvane";
    const bool only_cleanup = argc > 2 && !strcmp(argv[2], "--cleanup");
    const bool no_cloud = argc > 2 && !strcmp(argv[2], "--offline");
    const int count = argc > 2 && !only_cleanup && !no_cloud ? atoi(argv[2]) : k_scale;
    const int runs = argc > 3 ? atoi(argv[3]) : no_cloud ? 9 : 3;
    const KIND *kind = nullptr;
    for (const KIND &k : k_kinds)
        if (!strcmp(k.name, argc > 4 ? argv[4] : "image")) kind = &k;
    if (!kind) {
        fprintf(stderr, "bench_resource: the resource is image or port\n");
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    TEST_DIR home;
    setenv("KVN_HOME", home.path.c_str(), 1);
    kvn_paths_init();
    q_httpc_global_init();
    if (only_cleanup) {
        cleanup();
        return 0;
    }

    if (!al_init() || !al_init_font_addon() || !al_init_ttf_addon() || !al_init_primitives_addon()) return 1;
    al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_OPENGL);
    BENCH b;
    b.display = al_create_display(k_dw, k_dh);
    if (!b.display) {
        fprintf(stderr, "bench_resource: no display\n");
        return 1;
    }
    ALLEGRO_FONT *font = al_load_ttf_font("/usr/share/fonts/opentype/inter/Inter-Regular.otf", 14, 0);
    if (!font) font = al_create_builtin_font();
    memset(&b.app, 0, sizeof b.app);
    kvn_config_load(&b.app.config);
    b.app.display = b.display;
    b.app.ui_font = font;
    b.app.gui = q_gui_new_ctx(font);
    q_gui_set_display(b.app.gui, b.display);
    q_gui_set_display_size(b.app.gui, k_dw, k_dh);
    kvn_theme_apply(b.app.gui, b.app.config.theme);
    b.app.api = kvn_api_load_dir((source + "/resources/api").c_str());
    b.res = kvn_api_lookup(b.app.api, kind->resource);
    if (!b.res || !b.res->list_path) {
        fprintf(stderr, "bench_resource: no list of %s in %s/resources/api\n", kind->resource,
                source.c_str());
        return 1;
    }
    kvn_app_publish(&b.app);
    kvn_jobs_init(4);
    kvn_gui_main_build();
    if (no_cloud) {
        const int rc = offline(b, runs > 0 ? runs : 1);
        kvn_jobs_shutdown();
        kvn_gui_main_destroy();
        q_gui_destroy_ctx(&b.app.gui);
        kvn_api_free(&b.app.api);
        kvn_app_publish(nullptr);
        al_destroy_font(font);
        al_destroy_display(b.display);
        return rc;
    }

    int rc = 1;
    KVN_SESSION *admin = login(nullptr);
    const std::string project = admin ? ensure_project(admin) : "";
    kvn_session_free(&admin);
    KVN_SESSION *s = project.empty() ? nullptr : login(k_project);
    const int filled = !s                             ? -1
                       : !strcmp(kind->name, "image") ? fill_images(s, project, count)
                                                      : fill_ports(s, count);
    if (filled == 0) {
        b.app.session = s;
        b.app.session_generation++;
        kvn_app_connect_changed();
        for (int i = 0; i < 5; i++) {
            b.pump();
            b.frame();
        }
        malloc_trim(0);
        const long rss_idle = rss_kib();

        // Request -> grid drawn, against libcurl + cJSON and the CLI.
        kvn_gui_main_open_view(kind->resource);
        b.wait_loaded();
        std::vector<double> ours, limit, cli;
        int curl_items = 0;
        char base[KVN_URL_MAX];
        kvn_session_endpoint(s, kind->service, base, sizeof base);
        const std::string cli_words = b.res->cli ? b.res->cli : "";
        for (int run = 0; run < runs && !g_stop; run++) {
            auto t0 = CLOCK::now();
            kvn_gui_resource_reload_current();
            if (!b.wait_loaded()) break;
            b.frame();
            ours.push_back(ms_since(t0));

            char token[KVN_TOKEN_MAX];
            kvn_session_token(s, token, sizeof token);
            t0 = CLOCK::now();
            curl_items = curl_list(base, b.res->list_path, kind->key, token);
            limit.push_back(ms_since(t0));
            q_secure_zero(token, sizeof token);

            // The CLI pages 25 images at a time with a Python start-up
            // before: one run shows how far it stands.
            if (run > 0) continue;
            t0 = CLOCK::now();
            std::string cmd = "env -u OS_CLOUD -u OS_CLIENT_CONFIG_FILE bash -c '. " + test_cloud_dir() +
                              "/admin-openrc && OS_PROJECT_NAME=" + k_project +
                              " exec /usr/bin/python3 /usr/bin/openstack " + cli_words +
                              " -f value | wc -l' >/dev/null 2>&1";
            int sys_rc = system(cmd.c_str());
            (void)sys_rc;
            cli.push_back(ms_since(t0));
        }
        b.refresh_ids();
        const int listed = b.ids.item_count;
        const double o = median(ours), l = median(limit), c = median(cli);
        printf("list of %d %s (%d via libcurl, path %s), request -> grid drawn: kelvane %.0f ms, "
               "libcurl+cJSON %.0f ms (medians of %zu), openstack %s %.0f ms (one run)\n",
               listed, kind->key, curl_items, b.res->list_path, o, l, ours.size(), cli_words.c_str(), c);
        printf("ratio to the limit %.2fx (goal <= 1.15), CLI / kelvane %.1fx (goal >= 5)\n",
               l > 0 ? o / l : 0, o > 0 ? c / o : 0);

        // The panel at 10,000 rows: the cloud's answer, repeated when it
        // holds fewer items.
        KVN_RESULT *whole = kvn_call_paged(s, kind->service, b.res->list_path, kind->key, nullptr);
        const cJSON *answer = kvn_result_ok(whole) ? whole->json : nullptr;
        const int real = cJSON_GetArraySize(cJSON_GetObjectItem(answer, kind->key));
        if (real > 0 && !g_stop) {
            kvn_gui_resource_fill(b.res, repeat_answer(answer, kind->key, k_small));
            b.frame();
            const double small = b.typing_frame("kvn-bench", 3);
            cJSON *big_answer = repeat_answer(answer, kind->key, k_scale);
            // The benchmark's own copy must not count as the panel's.
            kvn_result_free(&whole);
            kvn_gui_resource_fill(b.res, big_answer);
            b.frame();
            malloc_trim(0);
            const long rss_listed = rss_kib();
            const double big = b.typing_frame("kvn-bench", 3);
            printf("filter typing frame (key, refill, draw): %d rows %.2f ms, %d rows %.2f ms, ratio %.2fx "
                   "(goal <= 1.2)%s\n",
                   k_scale, big, k_small, small, small > 0 ? big / small : 0,
                   real < k_scale ? " [the cloud's items repeated up to 10,000]" : "");
            printf("RSS: idle connected %ld KiB, %d items listed %ld KiB, +%.1f MiB (goal <= 80)\n", rss_idle,
                   k_scale, rss_listed, (double)(rss_listed - rss_idle) / 1024.0);
            rc = 0;
        }
        kvn_result_free(&whole);
        // The program itself, on the items the cloud holds.
        if (!g_stop) {
            const long idle_kib = program_rss(program, "identity.auth_project");
            const long listed_kib = idle_kib > 0 ? program_rss(program, kind->resource) : -1;
            if (idle_kib > 0 && listed_kib > 0)
                printf("RSS of %s: idle connected %.1f MiB, %d %s listed %.1f MiB, +%.1f MiB (goal <= 80)\n",
                       program.c_str(), idle_kib / 1024.0, real, kind->key, listed_kib / 1024.0,
                       (listed_kib - idle_kib) / 1024.0);
            else
                printf("RSS of %s: not measured\n", program.c_str());
        }
    } else {
        kvn_session_free(&s);
    }
    kvn_app_disconnect();
    kvn_jobs_shutdown();
    kvn_gui_main_destroy();
    q_gui_destroy_ctx(&b.app.gui);
    kvn_api_free(&b.app.api);
    kvn_app_publish(nullptr);
    cleanup();
    al_destroy_font(font);
    al_destroy_display(b.display);
    return rc;
}
