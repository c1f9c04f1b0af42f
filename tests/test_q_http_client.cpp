// labels: net
// The HTTP client against real peers on 127.0.0.1: nginx (plain and TLS with
// certificates made here), tinyproxy (plain, CONNECT, authentication), and a
// small scripted server for the faults no real server produces on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <thread>

#include "kvn_test_net.h"
#include "kvn_test_util.h"
#include "q_http_client.h"
#include "q_log.h"
#include "q_network.h"

#include <openssl/ssl.h>

using namespace kvn_net;

namespace {

struct RESP_DELETER {
    void operator()(Q_HTTPC_RESP *r) const { q_httpc_resp_free(&r); }
};
using RESP = std::unique_ptr<Q_HTTPC_RESP, RESP_DELETER>;

std::string body_of(const RESP &r) {
    return std::string(r->body->data, r->body->length);
}

// Everything the tests talk to, started once for the program.
struct PEERS {
    TEST_DIR dir;
    NGINX nginx;
    TINYPROXY proxy, auth_proxy;
    int plain = 0, plain2 = 0, tls_good = 0, tls_wrong = 0, tls_expired = 0, tls_unknown = 0;
    int tls_wildcard = 0, tls_partial = 0;
    int proxy_port = 0, auth_proxy_port = 0;
    std::string json, big;
    bool ok = false, ipv6 = false;

    static bool _ipv6_loopback() {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        bool can = fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof a) == 0;
        if (fd >= 0) close(fd);
        return can;
    }

    std::string url(int port, const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string ca() const { return dir.file("ca.pem"); }

    void start() {
        plain = free_port(), plain2 = free_port(), tls_good = free_port(), tls_wrong = free_port();
        tls_expired = free_port(), tls_unknown = free_port(), proxy_port = free_port();
        auth_proxy_port = free_port();
        tls_wildcard = free_port(), tls_partial = free_port();
        make_test_certs(dir.path);
        std::string www = dir.file("www");
        mkdir(www.c_str(), 0700);
        mkdir((www + "/dav").c_str(), 0700);
        json = "{\"items\": [";
        while (json.size() < 1000)
            json += "{\"id\": " + std::to_string(json.size()) + "},";
        json += "{\"id\": 0}]}";
        write_file(www + "/data.json", json);
        big.resize(8 << 20);
        for (size_t i = 0; i < big.size(); i++)
            big[i] = (char)(i * 7 + (i >> 13));
        write_file(www + "/big.bin", big);
        write_file(www + "/page.txt", "hello, hello world\n");

        std::string hops;
        for (int i = 1; i <= 6; i++)
            hops += "location = /hop" + std::to_string(i) + " { return 302 /hop" + std::to_string(i + 1) +
                    "; }\n";
        std::string common = "root %DIR%/www;\n"
                             "location = /conn { return 200 \"$connection\"; }\n"
                             "location = /json { alias %DIR%/www/data.json; }\n"
                             "location = /sni { return 200 \"[$ssl_server_name]\"; }\n";
        ipv6 = _ipv6_loopback();
        std::string v6_listen = ipv6 ? "listen [::1]:" + std::to_string(plain) + ";\n" : "";
        std::string servers =
            "server { listen 127.0.0.1:" + std::to_string(plain) + ";\n" + v6_listen + common + hops +
            "location = /hop7 { return 200 \"end\"; }\n"
            "location /chunked/ { alias %DIR%/www/; sub_filter 'hello' 'HELLO'; sub_filter_once off;"
            " sub_filter_types *; }\n"
            "location = /close { keepalive_timeout 0; return 200 \"$connection\"; }\n"
            "location = /method { return 200 \"$request_method $content_length\"; }\n"
            "location = /token { return 200 \"[$http_x_auth_token]\"; }\n"
            "location = /host { return 200 \"$http_host\"; }\n"
            "location = /wire { return 200 \"$request_method|$http_user_agent|$http_accept|$content_type|"
            "$content_length|$http_connection\"; }\n"
            "location = /nocontent { return 204; }\n"
            "location = /p302 { return 302 /method; }\n"
            "location = /p301 { return 301 /method; }\n"
            "location = /s303 { return 303 /method; }\n"
            "location = /put307 { return 307 /dav/put307.txt; }\n"
            "location = /rel302 { absolute_redirect off; return 302 /json; }\n"
            "location = /same { return 302 /token; }\n"
            "location = /cross { return 302 http://127.0.0.1:" +
            std::to_string(plain2) +
            "/token; }\n"
            "location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }\n"
            "}\n"
            "server { listen 127.0.0.1:" +
            std::to_string(plain2) +
            ";\n"
            "location = /token { return 200 \"[$http_x_auth_token]\"; }\n}\n";
        struct {
            int port;
            const char *name;
        } tls[] = {{tls_good, "good"},         {tls_wrong, "wrongname"},   {tls_expired, "expired"},
                   {tls_unknown, "unknownca"}, {tls_wildcard, "wildcard"}, {tls_partial, "partial"}};
        for (auto &t : tls)
            servers += "server { listen 127.0.0.1:" + std::to_string(t.port) +
                       " ssl;\nssl_certificate %DIR%/" + t.name + ".pem;\nssl_certificate_key %DIR%/" +
                       t.name + ".key;\n" + common + "}\n";
        ok = nginx.start(
                 dir.path, servers,
                 {plain, plain2, tls_good, tls_wrong, tls_expired, tls_unknown, tls_wildcard, tls_partial}) &&
             proxy.start(dir.path, "proxy", proxy_port, {tls_good, tls_wrong, plain}, "") &&
             auth_proxy.start(dir.path, "authproxy", auth_proxy_port, {tls_good}, "user pass");
    }
};

PEERS *g_peers;

class HttpNet : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        q_httpc_global_init();
        for (const char *n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                              "NO_PROXY", "SSL_CERT_FILE"})
            unsetenv(n);
        g_peers = new PEERS;
        g_peers->start();
    }
    static void TearDownTestSuite() {
        q_httpc_pool_flush();
        delete g_peers;
        g_peers = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(g_peers->ok) << "nginx or tinyproxy did not start; see " << g_peers->dir.path;
        q_httpc_pool_flush();
    }
    PEERS &P = *g_peers;
};

Q_HTTPC_REQ get(const std::string &url) {
    Q_HTTPC_REQ r = {};
    r.url = url.c_str(); // callers keep url alive
    return r;
}

RESP perform(const Q_HTTPC_REQ &req) {
    return RESP(q_httpc_perform(&req));
}

// ---- a scripted server for faults ------------------------------------------------

// Accepts connections on 127.0.0.1 and runs `script(fd, index)` for each on
// the accepting thread, one after the other.
struct FAULT_SERVER {
    int listen_fd = -1, port = 0;
    std::atomic<int> accepts{0};
    std::atomic<int> closed{0}; // connections the server has finished and closed
    std::atomic<bool> stopping{false};
    std::function<void(int, int)> script;
    std::thread thread;

    explicit FAULT_SERVER(std::function<void(int, int)> fn) : script(std::move(fn)) {
        listen_fd = test_listen_loopback(&port);
        thread = std::thread([this] {
            while (!stopping) {
                struct pollfd p = {listen_fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                int index = accepts++;
                script(fd, index);
                close(fd);
                closed++;
            }
        });
    }
    ~FAULT_SERVER() {
        stopping = true;
        thread.join();
        close(listen_fd);
    }
    std::string url(const std::string &path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

// Reads one request head (and no body) from fd; empty when the peer left.
std::string read_request(int fd) {
    std::string head;
    char c;
    while (head.size() < 65536 && recv(fd, &c, 1, 0) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
    }
    return "";
}

void send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

const std::string OK2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Reads one request, its Content-Length body included; empty when the peer
// left first.
std::string read_whole_request(int fd) {
    std::string req = read_request(fd);
    if (req.empty()) return req;
    std::string lower = req;
    for (auto &ch : lower)
        ch = (char)tolower((unsigned char)ch);
    size_t at = lower.find("\r\ncontent-length:");
    size_t len = at == std::string::npos ? 0 : strtoul(req.c_str() + at + 17, nullptr, 10);
    std::string body(len, 0);
    for (size_t got = 0; got < len;) {
        ssize_t n = recv(fd, body.data() + got, len - got, 0);
        if (n <= 0) return "";
        got += (size_t)n;
    }
    return req + body;
}

// What KEEPALIVE_SERVER does after reading a request.
enum { ANSWER, ANSWER_THEN_CLOSE_IDLE, CLOSE_UNANSWERED, STALL };

// Serves every connection on a thread of its own, so a stalled connection
// does not hold up the next one, and counts the requests it has read whole.
// decide(connection index, request index on it) says what to do.
struct KEEPALIVE_SERVER {
    int listen_fd = -1, port = 0;
    std::atomic<int> accepts{0}, requests{0}, closed_idle{0};
    std::atomic<bool> stopping{false};
    std::function<int(int, int)> decide;
    std::mutex m;
    std::condition_variable cv;
    bool release = false; // guarded by m
    std::vector<std::thread> conns;
    std::thread acceptor;

    explicit KEEPALIVE_SERVER(std::function<int(int, int)> fn) : decide(std::move(fn)) {
        listen_fd = test_listen_loopback(&port);
        acceptor = std::thread([this] {
            for (;;) {
                struct pollfd p = {listen_fd, POLLIN, 0};
                int r = poll(&p, 1, 50);
                // Connections the client made before stop() are in the
                // backlog by then, so none is left unserved.
                if (r <= 0 && stopping) break;
                if (r <= 0) continue;
                int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                int index = accepts++;
                conns.emplace_back([this, fd, index] { _serve(fd, index); });
            }
        });
    }
    void _serve(int fd, int index) {
        struct timeval tv = {30, 0}; // a failing test must not hang here
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (int nth = 0;; nth++) {
            if (read_whole_request(fd).empty()) break;
            requests++;
            int what = decide(index, nth);
            if (what == CLOSE_UNANSWERED) break;
            if (what == STALL) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
                break;
            }
            send_all(fd, OK2);
            if (what == ANSWER_THEN_CLOSE_IDLE) {
                // Closed only once the client's side has acknowledged the FIN,
                // so the client holds the news before its next request.
                shutdown(fd, SHUT_WR);
                for (int i = 0; i < 2000; i++) {
                    struct tcp_info ti = {};
                    socklen_t tl = sizeof ti;
                    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 &&
                        ti.tcpi_state == TCP_FIN_WAIT2)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                closed_idle++;
                break;
            }
        }
        close(fd);
    }
    // Releases stalled connections and waits for every connection to end;
    // the client must have closed or flushed its own ends first.
    void stop() {
        if (stopping.exchange(true)) return;
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        acceptor.join();
        for (auto &t : conns)
            t.join();
        close(listen_fd);
    }
    ~KEEPALIVE_SERVER() { stop(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

} // namespace

// ---- keep-alive ------------------------------------------------------------------

TEST_F(HttpNet, KeptConnectionIsReusedUntilClosedOrFlushed) {
    std::string conn_url = P.url(P.plain, "/conn"), close_url = P.url(P.plain, "/close");
    RESP a = perform(get(conn_url));
    RESP b = perform(get(conn_url));
    ASSERT_EQ(a->status, 200) << a->error;
    ASSERT_EQ(b->status, 200) << b->error;
    EXPECT_EQ(body_of(a), body_of(b)) << "the second request should ride the first one's connection";
    EXPECT_STREQ(a->error, "");
    EXPECT_GT(a->elapsed, 0);

    // "Connection: close" answers are not parked.
    RESP c = perform(get(close_url));
    RESP d = perform(get(conn_url));
    EXPECT_EQ(body_of(c), body_of(b));
    EXPECT_NE(body_of(d), body_of(c));

    // A different pool key (verification flag) takes a connection of its own.
    Q_HTTPC_REQ insecure = get(conn_url);
    insecure.insecure = 1;
    RESP e = perform(insecure);
    EXPECT_NE(body_of(e), body_of(d));
    RESP f = perform(get(conn_url));
    EXPECT_EQ(body_of(f), body_of(d));

    q_httpc_pool_flush();
    RESP g = perform(get(conn_url));
    EXPECT_NE(body_of(g), body_of(f));
}

TEST_F(HttpNet, KeptConnectionRetiresAfterFourSeconds) {
    std::string conn_url = P.url(P.plain, "/conn");
    RESP a = perform(get(conn_url));
    RESP b = perform(get(conn_url));
    auto parked = std::chrono::steady_clock::now(); // b parked its connection before returning
    EXPECT_EQ(body_of(a), body_of(b));
    // The age itself is what is tested, so the wait is for the clock.
    while (std::chrono::steady_clock::now() - parked < std::chrono::milliseconds(4300))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RESP c = perform(get(conn_url));
    EXPECT_EQ(c->status, 200) << c->error;
    EXPECT_NE(body_of(c), body_of(b));
}

// ---- bodies ----------------------------------------------------------------------

TEST_F(HttpNet, BodiesOfEveryFraming) {
    std::string page = "HELLO, HELLO world\n";
    struct {
        const char *method, *path;
        int status;
        std::string body;
        const char *framing;
    } cases[] = {
        {"GET", "/json", 200, P.json, "Content-Length"},
        {"GET", "/chunked/page.txt", 200, page, "Transfer-Encoding"},
        {"GET", "/big.bin", 200, P.big, "Content-Length"},
        {"HEAD", "/json", 200, "", "Content-Length"},
        {"GET", "/nocontent", 204, "", nullptr},
        {"GET", "/missing", 404, "", nullptr},
    };
    for (const auto &c : cases) {
        std::string url = P.url(P.plain, c.path);
        Q_HTTPC_REQ req = get(url);
        req.method = c.method;
        RESP r = perform(req);
        EXPECT_EQ(r->status, c.status) << c.path << ": " << r->error;
        if (c.status == 404) continue; // nginx's own error page
        EXPECT_EQ(body_of(r), c.body) << c.method << " " << c.path;
        EXPECT_EQ(r->received, (int64_t)c.body.size()) << c.path;
        char v[64];
        if (c.framing) {
            EXPECT_NE(q_httpc_resp_header(r.get(), c.framing, v, sizeof v), nullptr) << c.path;
        }
    }
}

TEST_F(HttpNet, DownloadGoesToTheFileOnlyFor2xx) {
    std::vector<std::pair<int64_t, int64_t>> progress;
    auto on_progress = [](int64_t done, int64_t expected, void *user) {
        static_cast<std::vector<std::pair<int64_t, int64_t>> *>(user)->emplace_back(done, expected);
    };
    std::string path = P.dir.file("download.bin"), url = P.url(P.plain, "/big.bin");
    FILE *f = fopen(path.c_str(), "wb");
    Q_HTTPC_REQ req = get(url);
    req.download_file = f;
    req.progress = on_progress;
    req.progress_user = &progress;
    RESP r = perform(req);
    fclose(f);
    ASSERT_EQ(r->status, 200) << r->error;
    EXPECT_EQ(r->body->length, 0u);
    EXPECT_EQ(r->received, (int64_t)P.big.size());
    EXPECT_TRUE(read_file(path) == P.big);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair((int64_t)P.big.size(), (int64_t)P.big.size()));

    // A 404 page is not the file the caller asked for: it stays in memory.
    std::string path404 = P.dir.file("download404.bin"), url404 = P.url(P.plain, "/missing");
    f = fopen(path404.c_str(), "wb");
    req = get(url404);
    req.download_file = f;
    r = perform(req);
    fclose(f);
    EXPECT_EQ(r->status, 404);
    EXPECT_NE(body_of(r).find("404"), std::string::npos);
    EXPECT_EQ(read_file(path404), "");
}

TEST_F(HttpNet, UploadsFromFileAndLargeBodies) {
    std::string data(300000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i % 251);
    std::string src = P.dir.file("upload-src.bin");
    write_file(src, data);
    std::vector<int64_t> sent;
    auto on_progress = [](int64_t done, int64_t, void *user) {
        static_cast<std::vector<int64_t> *>(user)->push_back(done);
    };
    std::string url = P.url(P.plain, "/dav/up.bin");
    FILE *f = fopen(src.c_str(), "rb");
    Q_HTTPC_REQ req = get(url);
    req.method = "PUT";
    req.upload_file = f;
    req.upload_size = (int64_t)data.size();
    req.progress = on_progress;
    req.progress_user = &sent;
    RESP r = perform(req);
    fclose(f);
    EXPECT_EQ(r->status, 201) << r->error;
    EXPECT_TRUE(read_file(P.dir.file("www/dav/up.bin")) == data);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (int64_t)data.size());
    EXPECT_EQ(sent.size(), (data.size() + 16383) / 16384);

    // An upload file shorter than announced fails instead of hanging.
    f = fopen(src.c_str(), "rb");
    req.upload_file = f;
    req.upload_size = (int64_t)data.size() + 10;
    req.progress = nullptr;
    r = perform(req);
    fclose(f);
    EXPECT_EQ(r->status, 0);
    EXPECT_STREQ(r->error, "cannot send the request body");

    // A memory body over 64 KiB goes out after the head.
    std::string url2 = P.url(P.plain, "/dav/mem.bin");
    req = get(url2);
    req.method = "PUT";
    req.body = data.data();
    req.body_len = data.size();
    r = perform(req);
    EXPECT_EQ(r->status, 201) << r->error;
    EXPECT_TRUE(read_file(P.dir.file("www/dav/mem.bin")) == data);
}

// ---- redirects ---------------------------------------------------------------------

TEST_F(HttpNet, RedirectsFollowTheMethodRules) {
    struct {
        const char *method, *path, *body;
        int no_redirect, status;
        const char *answer, *error;
    } cases[] = {
        {"POST", "/p302", "{\"a\":1}", 0, 200, "GET ", ""},
        {"POST", "/p301", "{\"a\":1}", 0, 200, "GET ", ""},
        {"PUT", "/p302", "{\"a\":1}", 0, 200, "PUT 7", ""},
        {"PUT", "/s303", "{\"a\":1}", 0, 200, "GET ", ""},
        {"PUT", "/put307", "kept body", 0, 201, nullptr, ""},
        {"GET", "/hop2", nullptr, 0, 200, "end", ""},       // five redirects are followed
        {"GET", "/hop1", nullptr, 0, 0, "", "no response"}, // the sixth is not
        {"GET", "/rel302", nullptr, 0, 200, nullptr, ""},
        {"GET", "/p302", nullptr, 1, 302, nullptr, ""},
    };
    for (const auto &c : cases) {
        std::string url = P.url(P.plain, c.path);
        Q_HTTPC_REQ req = get(url);
        req.method = c.method;
        if (c.body) {
            req.body = c.body;
            req.body_len = strlen(c.body);
        }
        req.no_redirect = c.no_redirect;
        RESP r = perform(req);
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->error;
        EXPECT_STREQ(r->error, c.error) << c.path;
        if (c.answer) {
            EXPECT_EQ(body_of(r), c.answer) << c.method << " " << c.path;
        }
    }
    EXPECT_EQ(read_file(P.dir.file("www/dav/put307.txt")), "kept body");
    std::string rel = P.url(P.plain, "/rel302");
    EXPECT_EQ(body_of(perform(get(rel))), P.json);
    std::string nr = P.url(P.plain, "/p302");
    Q_HTTPC_REQ req = get(nr);
    req.no_redirect = 1;
    RESP r = perform(req);
    char loc[256];
    ASSERT_NE(q_httpc_resp_header(r.get(), "Location", loc, sizeof loc), nullptr);
    EXPECT_EQ(std::string(loc), P.url(P.plain, "/method"));
}

TEST_F(HttpNet, TokenDoesNotFollowARedirectToAnotherServer) {
    for (auto [path, answer] : {std::pair{"/same", "[secret-token]"}, std::pair{"/cross", "[]"}}) {
        std::string url = P.url(P.plain, path);
        Q_HTTPC_REQ req = get(url);
        req.headers[0] = "X-Auth-Token: secret-token";
        req.header_count = 1;
        RESP r = perform(req);
        EXPECT_EQ(r->status, 200) << r->error;
        EXPECT_EQ(body_of(r), answer) << path;
    }
}

TEST_F(HttpNet, HostHeaderNamesTheServerAsAddressed) {
    std::string p = std::to_string(P.plain);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:" + p + "/host", "127.0.0.1:" + p},
        {"http://localhost:" + p + "/host", "localhost:" + p},
    };
    if (P.ipv6) cases.push_back({"http://[::1]:" + p + "/host", "[::1]:" + p});
    for (const auto &[url, host] : cases) {
        RESP r = perform(get(url));
        EXPECT_EQ(r->status, 200) << url << ": " << r->error;
        EXPECT_EQ(body_of(r), host) << url;
    }
}

TEST_F(HttpNet, DefaultHeadersGiveWayToTheCallers) {
    std::string url = P.url(P.plain, "/wire");
    struct {
        const char *method, *body, *header, *agent;
        std::string seen;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "GET|quarnel-httpc|application/json|||"},
        {"POST", nullptr, nullptr, nullptr, "POST|quarnel-httpc|application/json||0|"},
        {"PATCH", "", nullptr, nullptr, "PATCH|quarnel-httpc|application/json|application/json|0|"},
        {"PUT", "{}", "content-type: text/plain", nullptr,
         "PUT|quarnel-httpc|application/json|text/plain|2|"},
        {"DELETE", nullptr, "Accept: */*", "Kelvane/0.1.0", "DELETE|Kelvane/0.1.0|*/*|||"},
        {"GET", nullptr, "User-Agent: mine", "Kelvane/0.1.0", "GET|mine|application/json|||"},
        {"GET", nullptr, "User-Agent-X: 1", "", "GET|quarnel-httpc|application/json|||"},
    };
    for (const auto &c : cases) {
        if (c.agent) q_httpc_set_user_agent(c.agent);
        Q_HTTPC_REQ req = get(url);
        req.method = c.method;
        if (c.body) {
            req.body = c.body;
            req.body_len = strlen(c.body);
        }
        if (c.header) {
            req.headers[0] = c.header;
            req.header_count = 1;
        }
        RESP r = perform(req);
        EXPECT_EQ(r->status, 200) << r->error;
        EXPECT_EQ(body_of(r), c.seen);
    }
    q_httpc_set_user_agent(nullptr);
}

TEST_F(HttpNet, RequestHeadIsRefusedWhenHeadersCarryLineBreaks) {
    std::string url = P.url(P.plain, "/json");
    const char *bad[] = {"X-A: 1\r\nX-Injected: 2", "X-A: 1\nGET /x HTTP/1.1", "NoColon"};
    for (const char *h : bad) {
        Q_HTTPC_REQ req = get(url);
        req.headers[0] = h;
        req.header_count = 1;
        RESP r = perform(req);
        EXPECT_EQ(r->status, 0);
        EXPECT_STREQ(r->error, "cannot build the request") << h;
    }
    Q_HTTPC_REQ req = get(url);
    req.method = "GET /evil";
    EXPECT_STREQ(perform(req)->error, "cannot build the request");
    RESP none(q_httpc_perform(nullptr));
    EXPECT_STREQ(none->error, "no URL");
    // Port 0, and a URL too long to keep whole (cutting it would ask for
    // another resource).
    for (std::string bad_url :
         {std::string("http://127.0.0.1:0/"), P.url(P.plain, "/json?" + std::string(5000, 'q'))})
        EXPECT_STREQ(perform(get(bad_url))->error, "invalid URL");
}

// ---- TLS ---------------------------------------------------------------------------

TEST_F(HttpNet, TlsVerifiesChainExpiryAndName) {
    auto tls_url = [&](const char *host, int port) {
        return std::string("https://") + host + ":" + std::to_string(port) + "/json";
    };
    struct {
        const char *host;
        int port;
        int insecure;
        int status;
        const char *log_reason;
    } cases[] = {
        {"localhost", P.tls_good, 0, 200, nullptr},
        {"127.0.0.1", P.tls_good, 0, 200, nullptr}, // IP literal against the IP SAN
        {"localhost", P.tls_wrong, 0, 0, "hostname mismatch"},
        {"127.0.0.1", P.tls_wrong, 0, 0, "IP address mismatch"},
        {"localhost", P.tls_expired, 0, 0, "certificate has expired"},
        {"localhost", P.tls_unknown, 0, 0, "unable to get local issuer certificate"},
        {"localhost", P.tls_unknown, 1, 200, nullptr},
        {"localhost", P.tls_wrong, 1, 200, nullptr},
    };
    for (const auto &c : cases) {
        TEST_LOG_CAPTURE log;
        std::string url = tls_url(c.host, c.port), ca = P.ca();
        Q_HTTPC_REQ req = get(url);
        req.ca_file = ca.c_str();
        req.insecure = c.insecure;
        RESP r = perform(req);
        EXPECT_EQ(r->status, c.status) << url << ": " << r->error;
        if (c.status == 200) {
            EXPECT_EQ(body_of(r), P.json);
            continue;
        }
        EXPECT_EQ(std::string(r->error), std::string("cannot connect to ") + c.host + ":" +
                                             std::to_string(c.port) +
                                             " (connection or TLS certificate verification failed)");
        EXPECT_TRUE(log.contains(c.log_reason)) << url << " should log " << c.log_reason;
    }

    // Without a CA file the system store does not know the test CA; the
    // default bundle and SSL_CERT_FILE do.
    std::string url = tls_url("localhost", P.tls_good);
    EXPECT_EQ(perform(get(url))->status, 0);
    q_httpc_set_ca_file(P.ca().c_str());
    EXPECT_EQ(perform(get(url))->status, 200);
    q_httpc_set_ca_file(nullptr);
    q_httpc_pool_flush();
    setenv("SSL_CERT_FILE", P.ca().c_str(), 1);
    EXPECT_EQ(perform(get(url))->status, 200);
    unsetenv("SSL_CERT_FILE");
}

TEST_F(HttpNet, ConnectFailuresNameTheServer) {
    std::string port = std::to_string(free_port()); // nothing listens there
    struct {
        std::string url;
        int insecure;
        std::string error;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/", 0, "cannot connect to 127.0.0.1:" + port},
        {"https://127.0.0.1:" + port + "/", 0,
         "cannot connect to 127.0.0.1:" + port + " (connection or TLS certificate verification failed)"},
        {"https://127.0.0.1:" + port + "/", 1, "cannot connect to 127.0.0.1:" + port},
    };
    for (const auto &c : cases) {
        Q_HTTPC_REQ req = get(c.url);
        req.insecure = c.insecure;
        RESP r = perform(req);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(std::string(r->error), c.error);
        EXPECT_EQ(r->cancelled, 0);
    }
}

TEST_F(HttpNet, TlsSendsTheNameAndRefusesPartialWildcards) {
    std::string ca = P.ca();
    for (auto [host, sni] : {std::pair{"localhost", "[localhost]"}, std::pair{"127.0.0.1", "[]"}}) {
        std::string url = std::string("https://") + host + ":" + std::to_string(P.tls_good) + "/sni";
        Q_HTTPC_REQ req = get(url);
        req.ca_file = ca.c_str();
        RESP r = perform(req);
        EXPECT_EQ(r->status, 200) << r->error;
        EXPECT_EQ(body_of(r), sni) << host;
    }
    // The name checked is the one handed to the handshake, whatever address
    // the socket reached, so names nobody resolves can be tried here.
    struct {
        int port;
        const char *name;
        int ok;
    } cases[] = {
        {P.tls_wildcard, "foo.example.test", 1},
        {P.tls_wildcard, "a.foo.example.test", 0}, // a wildcard covers one label
        {P.tls_partial, "foo.example.test", 0},
        {P.tls_partial, "f.example.test", 0},
    };
    for (const auto &c : cases) {
        NETW_CONN *conn =
            netw_connect_to("127.0.0.1", std::to_string(c.port).c_str(), 5000, nullptr, nullptr);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(netw_ssl_start_client(conn), 0);
        ASSERT_EQ(netw_ssl_set_ca(conn, ca.c_str()), 0);
        ASSERT_EQ(netw_ssl_set_verify(conn, 1), 0);
        EXPECT_EQ(netw_ssl_do_handshake(conn, c.name, 5000, nullptr, nullptr), c.ok ? 0 : -1) << c.name;
        netw_close(&conn);
    }
}

// ---- proxies -----------------------------------------------------------------------

TEST_F(HttpNet, ProxyPlainAbsoluteFormAndTunnels) {
    std::string proxy = "http://127.0.0.1:" + std::to_string(P.proxy_port);
    std::string auth = "http://user:p%61ss@127.0.0.1:" + std::to_string(P.auth_proxy_port);
    std::string auth_none = "http://127.0.0.1:" + std::to_string(P.auth_proxy_port);
    std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    std::string tp = std::to_string(P.proxy_port), ap = std::to_string(P.auth_proxy_port);
    auto https = [](int port, const char *path) {
        return "https://localhost:" + std::to_string(port) + path;
    };
    struct {
        std::string url, proxy;
        const char *no_proxy;
        int tunnel_always, status;
        std::string error, proxy_log;
    } cases[] = {
        {P.url(P.plain, "/json"), proxy, nullptr, 0, 200, "", "GET " + P.url(P.plain, "/json") + " HTTP/1.1"},
        {P.url(P.plain, "/json"), proxy, nullptr, 1, 200, "", "CONNECT 127.0.0.1:" + std::to_string(P.plain)},
        {https(P.tls_good, "/json"), proxy, nullptr, 0, 200, "",
         "CONNECT localhost:" + std::to_string(P.tls_good)},
        {https(P.tls_expired, "/json"), proxy, nullptr, 0, 0,
         "proxy 127.0.0.1:" + tp + " refused the tunnel to localhost:" + std::to_string(P.tls_expired) +
             " (HTTP 403)",
         ""},
        {https(P.tls_wrong, "/json"), proxy, nullptr, 0, 0,
         "TLS through the proxy to localhost:" + std::to_string(P.tls_wrong) +
             " failed (certificate verification failed?)",
         ""},
        {https(P.tls_good, "/json"), auth_none, nullptr, 0, 0,
         "proxy 127.0.0.1:" + ap + " refused the tunnel to localhost:" + std::to_string(P.tls_good) +
             " (HTTP 407, proxy authentication required)",
         ""},
        {https(P.tls_good, "/json"), auth, nullptr, 0, 200, "", ""},
        {P.url(P.plain, "/json"), dead, nullptr, 0, 0,
         "cannot connect to the proxy 127.0.0.1:" + dead.substr(dead.rfind(':') + 1), ""},
        {P.url(P.plain, "/json"), dead, "example.com, .0.0.1", 0, 200, "", ""},
        {P.url(P.plain, "/json"), dead, "*", 0, 200, "", ""},
        {P.url(P.plain, "/json"), "socks5://127.0.0.1:1", nullptr, 0, 0,
         "unsupported proxy scheme (only http:// proxies are supported)", ""},
        {P.url(P.plain, "/json"), "http://[::1", nullptr, 0, 0, "invalid proxy address", ""},
        // A host part too long for any host is refused, never cut to one that parses.
        {P.url(P.plain, "/json"), "http://" + std::string(600, 'a') + ":3128", nullptr, 0, 0,
         "invalid proxy address", ""},
        // What follows the address is not part of it.
        {P.url(P.plain, "/json"), proxy + "/ignored/path", nullptr, 0, 200, "", ""},
        {P.url(P.plain, "/json"), "", nullptr, 0, 200, "", ""}, // empty: direct
    };
    for (const auto &c : cases) {
        Q_HTTPC_REQ req = get(c.url);
        std::string ca = P.ca();
        req.ca_file = ca.c_str();
        req.proxy = c.proxy.c_str();
        req.no_proxy = c.no_proxy;
        req.tunnel_always = c.tunnel_always;
        RESP r = perform(req);
        EXPECT_EQ(r->status, c.status) << c.url << " via " << c.proxy << ": " << r->error;
        EXPECT_EQ(std::string(r->error), c.error) << c.url << " via " << c.proxy;
        if (c.status == 200) {
            EXPECT_EQ(body_of(r), P.json) << c.url;
        }
        if (!c.proxy_log.empty()) {
            EXPECT_NE(read_file(P.proxy.log).find(c.proxy_log), std::string::npos) << c.proxy_log;
        }
    }

    // Through the authenticating proxy in absolute form: the answer is the proxy's.
    std::string url = P.url(P.plain, "/json");
    Q_HTTPC_REQ req = get(url);
    req.proxy = auth_none.c_str();
    EXPECT_EQ(perform(req)->status, 407);
    req.proxy = auth.c_str();
    EXPECT_EQ(perform(req)->status, 200);

    // A tunnel is a kept connection like any other.
    std::string conn = https(P.tls_good, "/conn"), ca = P.ca();
    req = get(conn);
    req.proxy = proxy.c_str();
    req.ca_file = ca.c_str();
    RESP a = perform(req), b = perform(req);
    ASSERT_EQ(a->status, 200) << a->error;
    EXPECT_EQ(body_of(a), body_of(b));
}

TEST_F(HttpNet, SecretsStayOutOfTheLog) {
    int level = get_log_level();
    set_log_level(Q_LOG_DEBUG);
    TEST_LOG_CAPTURE log;
    std::string auth = "http://user:pass@127.0.0.1:" + std::to_string(P.auth_proxy_port);
    std::string url = "https://localhost:" + std::to_string(P.tls_good) + "/same", ca = P.ca();
    for (int tunnel = 0; tunnel < 2; tunnel++) {
        std::string plain = P.url(P.plain, "/cross");
        Q_HTTPC_REQ req = get(tunnel ? url : plain);
        req.headers[0] = "X-Auth-Token: gAAAAA-very-secret";
        req.header_count = 1;
        req.proxy = auth.c_str();
        req.ca_file = ca.c_str();
        RESP r = perform(req);
        EXPECT_NE(r->status, 0) << r->error;
    }
    set_log_level(level);
    EXPECT_FALSE(log.lines.empty());
    for (const auto &line : log.lines) {
        EXPECT_EQ(line.find("very-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("pass"), std::string::npos) << line;
        EXPECT_EQ(line.find("dXNlcjpwYXNz"), std::string::npos) << line; // user:pass in Base64
    }
}

// ---- faults ------------------------------------------------------------------------

TEST_F(HttpNet, StaleKeptConnectionIsReplacedOnce) {
    // Each connection answers one request and is then closed by the server.
    FAULT_SERVER srv([](int fd, int) {
        if (!read_request(fd).empty()) send_all(fd, OK2);
    });
    std::string url = srv.url();
    int level = get_log_level();
    set_log_level(Q_LOG_INFO);
    TEST_LOG_CAPTURE log;
    RESP a = perform(get(url));
    ASSERT_EQ(a->status, 200) << a->error;
    // Wait until the server has closed its side, so the reuse meets a dead socket.
    for (int i = 0; i < 2000 && srv.closed < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(srv.closed.load(), 1);
    RESP b = perform(get(url));
    set_log_level(level);
    EXPECT_EQ(b->status, 200) << b->error;
    EXPECT_EQ(body_of(b), "ok");
    EXPECT_EQ(srv.accepts.load(), 2);
    EXPECT_TRUE(log.contains("kept connection to 127.0.0.1:" + std::to_string(srv.port) +
                             " was closed by the server, reconnecting"));
}

TEST_F(HttpNet, SecondFailureAfterStaleRetryIsReported) {
    FAULT_SERVER srv([](int fd, int index) {
        std::string req = read_request(fd);
        if (index == 0 && !req.empty()) send_all(fd, OK2);
        // later connections close without an answer
    });
    std::string url = srv.url();
    RESP a = perform(get(url));
    ASSERT_EQ(a->status, 200) << a->error;
    for (int i = 0; i < 2000 && srv.closed < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RESP b = perform(get(url));
    EXPECT_EQ(b->status, 0);
    EXPECT_STREQ(b->error, "connection closed while waiting for the response");
    // the first answer's connection, then a new one and one more sending
    EXPECT_EQ(srv.accepts.load(), 3);
}

TEST_F(HttpNet, BrokenAnswersGiveTheirOwnErrors) {
    std::string long_head = "HTTP/1.1 200 OK\r\n";
    while (long_head.size() <= 65536)
        long_head += "X-Filler: " + std::string(100, 'f') + "\r\n";
    struct {
        std::string answer;
        int io_timeout_ms, status;
        std::string error, body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly-part", 0, 200,
         "connection closed while reading the body", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, 200,
         "connection closed while reading a chunk header", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(256, '1') + "\r\n", 0, 200,
         "chunk header too long", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", 0, 200, "bad chunk size", ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nT: 1\r\n\r\n", 0, 200,
         "", "hello"},
        {long_head + "\r\n", 0, 0, "response head too large", ""},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, 0, "not an HTTP response", ""},
        {"", 300, 0, "timeout while waiting for the response", ""}, // a stalled head
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 300, 200, "timeout while reading the body", ""},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n" + OK2, 0, 200, "", "ok"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", 0, 200,
         "response body larger than 67108864 bytes", ""},
        {"HTTP/1.0 200 OK\r\n\r\nuntil the end", 0, 200, "", "until the end"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 0, 200, "", ""},
    };
    for (const auto &c : cases) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        FAULT_SERVER srv([&](int fd, int) {
            read_request(fd);
            send_all(fd, c.answer);
            if (c.io_timeout_ms) {
                // hold the connection open until the client gave up
                std::unique_lock<std::mutex> lock(m);
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
            }
        });
        std::string url = srv.url();
        Q_HTTPC_REQ req = get(url);
        req.io_timeout_ms = c.io_timeout_ms;
        RESP r = perform(req);
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_all();
        EXPECT_EQ(r->status, c.status) << c.answer.substr(0, 60) << ": " << r->error;
        EXPECT_EQ(std::string(r->error), c.error) << c.answer.substr(0, 60);
        if (c.error.empty()) {
            EXPECT_EQ(body_of(r), c.body);
        }
        if (c.error.rfind("response body larger", 0) == 0) {
            EXPECT_EQ(r->received, 0);
        }
    }
}

TEST_F(HttpNet, RequestIsSentAgainOnlyWhenThatIsSafe) {
    // The first request parks a kept connection; the second meets the fault on
    // it. Only a connection lost before any byte of the answer may cost a
    // second sending, and only for methods that bear repeating; a time-out
    // never does (the server may still be working on it). A kept connection
    // the server closed while it was parked is left before anything is sent.
    const char *closed = "connection closed while waiting for the response";
    const char *timeout = "timeout while waiting for the response";
    struct {
        const char *method;
        int fault, status;
        const char *error;
        int requests, accepts, reconnect_logged;
    } cases[] = {
        {"GET", CLOSE_UNANSWERED, 200, "", 3, 2, 1},
        {"PUT", CLOSE_UNANSWERED, 200, "", 3, 2, 1},
        {"DELETE", CLOSE_UNANSWERED, 200, "", 3, 2, 1},
        {"POST", CLOSE_UNANSWERED, 0, closed, 2, 1, 0},
        {"PATCH", CLOSE_UNANSWERED, 0, closed, 2, 1, 0},
        {"GET", STALL, 0, timeout, 2, 1, 0},
        {"PUT", STALL, 0, timeout, 2, 1, 0},
        {"DELETE", STALL, 0, timeout, 2, 1, 0},
        {"POST", STALL, 0, timeout, 2, 1, 0},
        {"PATCH", STALL, 0, timeout, 2, 1, 0},
        {"GET", ANSWER_THEN_CLOSE_IDLE, 200, "", 2, 2, 1},
        {"PUT", ANSWER_THEN_CLOSE_IDLE, 200, "", 2, 2, 1},
        {"DELETE", ANSWER_THEN_CLOSE_IDLE, 200, "", 2, 2, 1},
        {"POST", ANSWER_THEN_CLOSE_IDLE, 200, "", 2, 2, 1},
        {"PATCH", ANSWER_THEN_CLOSE_IDLE, 200, "", 2, 2, 1},
    };
    int level = get_log_level();
    set_log_level(Q_LOG_INFO);
    for (const auto &c : cases) {
        std::string what = std::string(c.method) + " fault " + std::to_string(c.fault);
        q_httpc_pool_flush();
        KEEPALIVE_SERVER srv([&](int conn, int nth) -> int {
            if (conn > 0) return ANSWER;
            if (nth == 0) return c.fault == ANSWER_THEN_CLOSE_IDLE ? ANSWER_THEN_CLOSE_IDLE : ANSWER;
            return c.fault;
        });
        std::string url = srv.url();
        RESP first = perform(get(url));
        ASSERT_EQ(first->status, 200) << what << ": " << first->error;
        if (c.fault == ANSWER_THEN_CLOSE_IDLE) {
            for (int i = 0; i < 2000 && srv.closed_idle < 1; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(srv.closed_idle.load(), 1) << what;
        }
        Q_HTTPC_REQ req = get(url);
        req.method = c.method;
        if (strcmp(c.method, "GET") && strcmp(c.method, "DELETE")) {
            req.body = "{}";
            req.body_len = 2;
        }
        if (c.fault == STALL) req.io_timeout_ms = 300;
        RESP r;
        {
            TEST_LOG_CAPTURE log;
            r = perform(req);
            EXPECT_EQ(log.contains("kept connection to 127.0.0.1:" + std::to_string(srv.port) +
                                   " was closed by the server, reconnecting"),
                      c.reconnect_logged != 0)
                << what;
        }
        q_httpc_pool_flush();
        srv.stop();
        EXPECT_EQ(r->status, c.status) << what << ": " << r->error;
        EXPECT_STREQ(r->error, c.error) << what;
        EXPECT_EQ(srv.requests.load(), c.requests) << what;
        EXPECT_EQ(srv.accepts.load(), c.accepts) << what;
    }
    set_log_level(level);
}

TEST_F(HttpNet, NewConnectionClosedUnansweredIsTriedOnceMoreForRepeatableMethods) {
    // A server worker that dies with the request in hand closes a brand-new
    // connection without a byte of answer; a DELETE or GET may go out once
    // more, a POST may not (the server may have acted on it).
    const char *closed = "connection closed while waiting for the response";
    struct {
        const char *method;
        int always_close, status;
        const char *error;
        int accepts;
    } cases[] = {
        {"GET", 0, 200, "", 2},      {"DELETE", 0, 200, "", 2},  {"PUT", 0, 200, "", 2},
        {"POST", 0, 0, closed, 1},   {"PATCH", 0, 0, closed, 1}, {"GET", 1, 0, closed, 2},
        {"DELETE", 1, 0, closed, 2},
    };
    for (const auto &c : cases) {
        std::string what = std::string(c.method) + (c.always_close ? " always closed" : " closed once");
        q_httpc_pool_flush();
        KEEPALIVE_SERVER srv(
            [&](int conn, int) -> int { return conn == 0 || c.always_close ? CLOSE_UNANSWERED : ANSWER; });
        std::string url = srv.url();
        Q_HTTPC_REQ req = get(url);
        req.method = c.method;
        if (!strcmp(c.method, "PUT") || !strcmp(c.method, "POST") || !strcmp(c.method, "PATCH")) {
            req.body = "{}";
            req.body_len = 2;
        }
        RESP r = perform(req);
        q_httpc_pool_flush();
        srv.stop();
        EXPECT_EQ(r->status, c.status) << what << ": " << r->error;
        EXPECT_STREQ(r->error, c.error) << what;
        EXPECT_EQ(srv.accepts.load(), c.accepts) << what;
    }
}

TEST_F(HttpNet, BodyFailureAfterTheStatusKeepsBoth) {
    // The status line arrived, the body did not: the caller must see both,
    // so that a 2xx with a broken body is not taken for a success.
    enum { NONE, READ_ONLY_FILE, CANCEL_IN_PROGRESS };
    struct {
        std::string answer;
        int io_timeout_ms, hold, download;
        std::string error;
        int cancelled;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, 0, NONE,
         "connection closed while reading the body", 0},
        {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly-part", 0, 0, NONE,
         "connection closed while reading the body", 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 0, 0, NONE,
         "connection closed while reading a chunk header", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 300, 1, NONE, "timeout while reading the body",
         0},
        {"HTTP/1.1 202 Accepted\r\nContent-Length: 67108865\r\n\r\n", 0, 0, NONE,
         "response body larger than 67108864 bytes", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 0, READ_ONLY_FILE,
         "cannot write the download file: Bad file descriptor", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, 1, CANCEL_IN_PROGRESS, "cancelled", 1},
    };
    std::string path = P.dir.file("body-failure.bin");
    write_file(path, "");
    for (const auto &c : cases) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        FAULT_SERVER srv([&](int fd, int) {
            read_request(fd);
            send_all(fd, c.answer);
            if (c.hold) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
            }
        });
        Q_HTTPC_CANCEL *token = q_httpc_cancel_new();
        std::string url = srv.url();
        Q_HTTPC_REQ req = get(url);
        req.io_timeout_ms = c.io_timeout_ms;
        req.cancel = token;
        FILE *f = nullptr;
        if (c.download == READ_ONLY_FILE) f = fopen(path.c_str(), "rb");
        if (c.download == CANCEL_IN_PROGRESS) {
            f = fopen(path.c_str(), "wb");
            req.progress = [](int64_t, int64_t, void *user) {
                q_httpc_cancel(static_cast<Q_HTTPC_CANCEL *>(user));
            };
            req.progress_user = token;
        }
        req.download_file = f;
        RESP r = perform(req);
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_all();
        if (f) fclose(f);
        q_httpc_cancel_free(&token);
        int status = atoi(c.answer.c_str() + 9);
        EXPECT_EQ(r->status, status) << c.answer.substr(0, 50) << ": " << r->error;
        EXPECT_EQ(std::string(r->error), c.error) << c.answer.substr(0, 50);
        EXPECT_EQ(r->cancelled, c.cancelled) << c.answer.substr(0, 50);
    }
}

TEST_F(HttpNet, MalformedLengthIsNotKeptAlive) {
    // The server would answer further requests on the same connection; the
    // client must not send them there after a length it could not trust.
    FAULT_SERVER srv([](int fd, int index) {
        while (!read_request(fd).empty())
            send_all(fd, index == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok" : OK2);
    });
    std::string url = srv.url();
    RESP a = perform(get(url));
    EXPECT_EQ(a->status, 200) << a->error;
    EXPECT_EQ(body_of(a), "ok");
    RESP b = perform(get(url));
    EXPECT_EQ(b->status, 200) << b->error;
    EXPECT_EQ(srv.accepts.load(), 2);
    q_httpc_pool_flush(); // lets the server's second connection end
}

TEST_F(HttpNet, TlsAnswerThatStallsTimesOut) {
    std::string ca = P.ca(), cert = P.dir.file("good.pem"), key = P.dir.file("good.key");
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
    FAULT_SERVER srv([&](int fd, int) {
        // Completes the handshake, sends half an answer, then says nothing.
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            char buf[4096];
            SSL_read(ssl, buf, sizeof buf);
            SSL_write(ssl, "HTTP/1.1 200 OK\r\n", 17);
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
        }
        SSL_free(ssl);
    });
    std::string url = "https://localhost:" + std::to_string(srv.port) + "/";
    Q_HTTPC_REQ req = get(url);
    req.ca_file = ca.c_str();
    req.io_timeout_ms = 300;
    RESP r = perform(req);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    EXPECT_EQ(r->status, 0);
    EXPECT_STREQ(r->error, "timeout while waiting for the response");
    SSL_CTX_free(ctx);
}

TEST_F(HttpNet, OverCapBodyIsFineInADownloadFile) {
    const size_t size = 67108865;
    FAULT_SERVER srv([&](int fd, int) {
        read_request(fd);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n");
        std::string block(1 << 20, 'z');
        for (size_t sent = 0; sent < size;) {
            size_t n = std::min(block.size(), size - sent);
            send_all(fd, block.substr(0, n));
            sent += n;
        }
    });
    std::string path = P.dir.file("huge.bin"), url = srv.url();
    FILE *f = fopen(path.c_str(), "wb");
    Q_HTTPC_REQ req = get(url);
    req.download_file = f;
    RESP r = perform(req);
    fclose(f);
    EXPECT_EQ(r->status, 200) << r->error;
    EXPECT_STREQ(r->error, "");
    EXPECT_EQ(r->received, (int64_t)size);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ((size_t)st.st_size, size);
    unlink(path.c_str());
}

TEST_F(HttpNet, BodyUntilCloseGoesToTheFile) {
    std::string data(3 << 20, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 13 + (i >> 11));
    FAULT_SERVER srv([&](int fd, int) {
        read_request(fd);
        send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + data);
    });
    std::string path = P.dir.file("until-close.bin"), url = srv.url();
    FILE *f = fopen(path.c_str(), "wb");
    Q_HTTPC_REQ req = get(url);
    req.download_file = f;
    RESP r = perform(req);
    fclose(f);
    EXPECT_EQ(r->status, 200) << r->error;
    EXPECT_EQ(r->received, (int64_t)data.size());
    EXPECT_TRUE(read_file(path) == data);
}

TEST_F(HttpNet, CancelEndsABlockedCallPromptly) {
    // Where the call is blocked when the token fires: waiting for the answer,
    // in the TLS handshake (the server never speaks TLS), and in a send that
    // the server does not read.
    enum { WAIT_ANSWER, HANDSHAKE, SENDING };
    std::string big_body(64 << 20, 'b');
    for (int phase : {WAIT_ANSWER, HANDSHAKE, SENDING}) {
        std::mutex m;
        std::condition_variable cv;
        bool asked = false, release = false;
        FAULT_SERVER srv([&](int fd, int) {
            if (phase != HANDSHAKE) read_request(fd);
            std::unique_lock<std::mutex> lock(m);
            asked = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        });
        Q_HTTPC_CANCEL *token = q_httpc_cancel_new();
        std::string url =
            phase == HANDSHAKE ? "https://127.0.0.1:" + std::to_string(srv.port) + "/" : srv.url();
        Q_HTTPC_REQ req = get(url);
        req.cancel = token;
        req.connect_timeout_ms = 60000;
        req.insecure = 1;
        if (phase == SENDING) {
            req.method = "PUT";
            req.body = big_body.data();
            req.body_len = big_body.size();
        }
        RESP r;
        std::thread worker([&] { r = perform(req); });
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return asked; }));
        }
        auto t0 = std::chrono::steady_clock::now();
        q_httpc_cancel(token);
        worker.join();
        auto waited = std::chrono::steady_clock::now() - t0;
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        EXPECT_LT(waited, std::chrono::seconds(5)) << "phase " << phase << ": time-outs are 60 s";
        EXPECT_EQ(r->cancelled, 1) << "phase " << phase;
        EXPECT_STREQ(r->error, "cancelled") << "phase " << phase;
        EXPECT_EQ(q_httpc_is_cancelled(token), 1);

        // A token that fired before the call ends it without a connection.
        if (phase == WAIT_ANSWER) {
            RESP again = perform(req);
            EXPECT_EQ(again->cancelled, 1);
            EXPECT_STREQ(again->error, "cancelled");
            EXPECT_EQ(srv.accepts.load(), 1);
        }
        q_httpc_cancel_free(&token);
        EXPECT_EQ(token, nullptr);
    }
}

TEST_F(HttpNet, ParallelRequestsShareThePool) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    std::string urls[] = {P.url(P.plain, "/json"),
                          "https://localhost:" + std::to_string(P.tls_good) + "/json"};
    std::string ca = P.ca();
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; i++) {
                Q_HTTPC_REQ req = get(urls[(t + i) % 2]);
                req.ca_file = ca.c_str();
                RESP r = perform(req);
                if (r->status == 200 && body_of(r) == P.json) good++;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(good.load(), 60);
}

// Asks over TLS a peer that leaves, resetting the connection, once the
// request has arrived; exits the process with 0 when the request failed as it
// should.
static void _ask_a_leaving_peer() {
    KEYCERT ca, cert;
    make_cert(&ca, nullptr, "Test CA", "", -3600, 86400);
    make_cert(&cert, &ca, "localhost", "DNS:localhost", -3600, 86400);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.cert);
    SSL_CTX_use_PrivateKey(ctx, cert.key);
    int ok = 0;
    {
        FAULT_SERVER srv([&](int fd, int) {
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                // Closing with the request unread sends a reset.
                char c;
                recv(fd, &c, 1, MSG_PEEK);
            }
            SSL_free(ssl);
        });
        std::string url = "https://127.0.0.1:" + std::to_string(srv.port) + "/";
        Q_HTTPC_REQ req = get(url);
        req.insecure = 1;
        RESP r = perform(req);
        ok = r->status == 0 && r->error[0];
    }
    q_httpc_pool_flush();
    SSL_CTX_free(ctx);
    fflush(nullptr);
    _exit(ok ? 0 : 3);
}

// Outside the fixture on purpose: the death test's child runs only this test,
// so nothing has set the HTTP layer up in it. OpenSSL writes to its sockets
// without MSG_NOSIGNAL (its close_notify goes out on a connection already
// reset); a TLS peer that leaves must end the request, not the process, even
// for a caller that forgot the set-up.
TEST(HttpWithoutSetUp, TlsPeerLeavingDoesNotKillTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_ask_a_leaving_peer(), ::testing::ExitedWithCode(0), "");
}
