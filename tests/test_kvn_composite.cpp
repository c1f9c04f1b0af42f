// labels: unit
// The composite tools' checks that need no cloud: which object names may
// become paths under the save folder, which baremetal documents are refused
// before any call, the benchmark's statistics and report, and the cluster
// configuration's key, certificate request and files.
#include <gtest/gtest.h>

#include <cJSON.h>
#include <csignal>
#include <dirent.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvn_composite.h"
#include "kvn_test_util.h"
#include "q_common.h"
#include "q_str.h"

namespace {

TEST(Composite, ObjectNamesThatWouldLeaveTheFolderAreRefused) {
    const std::string long_segment(2048, 'a');
    const std::string long_name = std::string(1000, 'b') + "/" + std::string(23, 'c'); // 1,024 bytes
    struct {
        std::string name;
        bool safe;
    } rows[] = {
        {"plain.txt", true},
        {"dir/sub/file", true},
        {"dir/", true},
        {"a..b/..c/d..", true}, // dots inside a segment are names, not steps up
        {"./here", true},
        {long_name, true},
        {"", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"..", false},
        {"a\\..\\x", false},
        {"c:x", false},
        {"ok/" + long_segment, false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(kvn_container_name_safe(r.name.c_str()) == 0, r.safe) << r.name.substr(0, 40);
    EXPECT_NE(kvn_container_name_safe(nullptr), 0);
}

TEST(Composite, BaremetalDocumentsAreCheckedBeforeAnyCall) {
    // No session: a document that passes the checks would need one, so a
    // refusal here proves nothing was sent.
    struct {
        const char *doc;
        int result;
        const char *log;
    } rows[] = {
        {"{}", -1, "the document needs a \"chassis\" and / or a \"nodes\" array\n"},
        {R"({"chassis": {}})", -1, "the document needs a \"chassis\" and / or a \"nodes\" array\n"},
        {R"({"nodes": {"driver": "fake-hardware"}})", -1,
         "the document needs a \"chassis\" and / or a \"nodes\" array\n"},
        {R"({"node": []})", -1, "the document needs a \"chassis\" and / or a \"nodes\" array\n"},
        {R"({"chassis": [{"description": "a"}, 3]})", -1, "every chassis must be an object\n"},
        {"[]", -1, "the document needs a \"chassis\" and / or a \"nodes\" array\n"},
    };
    for (const auto &r : rows) {
        Q_CJSON doc(cJSON_Parse(r.doc));
        Q_STR *log = new_qstr(1024);
        EXPECT_EQ(kvn_baremetal_create(nullptr, doc.get(), log, nullptr), r.result) << r.doc;
        EXPECT_STREQ(log->data, r.log) << r.doc;
        free_qstr(&log);
    }
}

TEST(Composite, BenchmarkRowsAndReport) {
    double times[] = {40,  10,  30,  20,  50,  60,  70,  80,  90,  100,
                      110, 120, 130, 140, 150, 160, 170, 180, 190, 200};
    KVN_BENCH_STATS stats;
    memset(&stats, 0, sizeof stats);
    kvn_bench_row_fill(&stats.rows[0], "metric create", times, 20, 1);
    const KVN_BENCH_ROW &r = stats.rows[0];
    EXPECT_EQ(r.count, 20);
    EXPECT_EQ(r.failed, 1);
    EXPECT_DOUBLE_EQ(r.min_ms, 10);
    EXPECT_DOUBLE_EQ(r.max_ms, 200);
    EXPECT_DOUBLE_EQ(r.avg_ms, 105);
    EXPECT_DOUBLE_EQ(r.p95_ms, 190); // index round(19 * 0.95) = 18
    EXPECT_DOUBLE_EQ(r.total_s, 2.1);
    // A phase without a success is all zeros, whatever failed.
    kvn_bench_row_fill(&stats.rows[1], "metric show", nullptr, 0, 3);
    EXPECT_EQ(stats.rows[1].failed, 3);
    EXPECT_EQ(stats.rows[1].max_ms, 0);
    stats.count = 2;

    Q_STR *text = new_qstr(1024);
    kvn_metric_benchmark_report(&stats, 1, text);
    EXPECT_STREQ(text->data,
                 "operation        count  failed     req/s   min ms   avg ms   p95 ms   max ms  total s\n"
                 "metric create       20       1       9.5     10.0    105.0    190.0    200.0     2.10\n"
                 "metric show          0       3       0.0      0.0      0.0      0.0      0.0     0.00\n"
                 "\nRequests run one after the other on a kept-alive connection; req/s = count / total "
                 "request time.\nCancelled before the end.\n");
    free_qstr(&text);

    Q_CJSON chart(kvn_metric_benchmark_chart(&stats));
    char *printed = cJSON_PrintUnformatted(chart.get());
    EXPECT_STREQ(
        printed,
        R"({"columns":["type","rate"],"results":[["metric create",9.5238095238095237],["metric show",0]]})");
    free(printed);
}

std::set<std::string> _files_in(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::string _base64(const std::string &text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), (int)text.size());
    out.resize((size_t)n);
    return out;
}

TEST(ClusterConfig, ClientRequestIsSignedByItsKeyForTheAdminSubject) {
    Q_STR *key = nullptr, *csr = nullptr, *key2 = nullptr, *csr2 = nullptr;
    ASSERT_EQ(kvn_coe_client_request(&key, &csr), 0);
    ASSERT_EQ(kvn_coe_client_request(&key2, &csr2), 0);
    EXPECT_EQ(std::string(csr->data).rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_STRNE(key->data, key2->data) << "every configuration gets its own key";

    BIO *rb = BIO_new_mem_buf(csr->data, (int)csr->length);
    X509_REQ *req = PEM_read_bio_X509_REQ(rb, nullptr, nullptr, nullptr);
    BIO *kb = BIO_new_mem_buf(key->data, (int)key->length);
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    ASSERT_TRUE(req && pkey);
    EXPECT_EQ(X509_REQ_get_version(req), X509_REQ_VERSION_1);
    char subject[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(req), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=admin/O=system:masters");
    EXPECT_EQ(EVP_PKEY_get_bits(pkey), 2048);
    EXPECT_EQ(EVP_PKEY_get_base_id(pkey), EVP_PKEY_RSA);
    EXPECT_EQ(X509_REQ_verify(req, pkey), 1) << "the request must be signed by the key written next to it";
    EVP_PKEY_free(pkey);
    X509_REQ_free(req);
    BIO_free(kb);
    BIO_free(rb);
    free_qstr(&key);
    free_qstr(&csr);
    free_qstr(&key2);
    free_qstr(&csr2);
}

TEST(ClusterConfig, FilesAndReportOfEachKind) {
    const char *ca = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
    const char *cert = "-----BEGIN CERTIFICATE-----\nCERT\n-----END CERTIFICATE-----\n";
    const char *key = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n";
    struct {
        const char *coe;
        int tls_disabled, keystone;
        std::set<std::string> files;
        const char *report; // %s: the folder
    } rows[] = {
        {"kubernetes", 0, 0, {"ca.pem", "cert.pem", "key.pem", "config"}, "export KUBECONFIG=%s/config\n"},
        {"kubernetes", 0, 1, {"ca.pem", "config"}, "export KUBECONFIG=%s/config\n"},
        {"kubernetes", 1, 0, {"config"}, "export KUBECONFIG=%s/config\n"},
        {"swarm",
         0,
         0,
         {"ca.pem", "cert.pem", "key.pem"},
         "export DOCKER_HOST=tcp://10.0.0.5:2376\nexport DOCKER_CERT_PATH=%s\nexport "
         "DOCKER_TLS_VERIFY=True\n"},
        // The keystone flag is the kubeconfig's: a swarm client still needs its certificate.
        {"swarm",
         0,
         1,
         {"ca.pem", "cert.pem", "key.pem"},
         "export DOCKER_HOST=tcp://10.0.0.5:2376\nexport DOCKER_CERT_PATH=%s\nexport "
         "DOCKER_TLS_VERIFY=True\n"},
        {"swarm",
         1,
         0,
         {},
         "export DOCKER_HOST=tcp://10.0.0.5:2376\nexport DOCKER_CERT_PATH=%s\nexport "
         "DOCKER_TLS_VERIFY=\n"},
        {"mesos", 0, 0, {}, "unsupported COE \"mesos\" (kubernetes and swarm have a client configuration)"},
    };
    for (const auto &r : rows) {
        TEST_DIR dir;
        const bool k8s = !strcmp(r.coe, "kubernetes");
        KVN_COE_FILES f{dir.path.c_str(),
                        "k1",
                        k8s ? "https://10.0.0.5:6443" : "tcp://10.0.0.5:2376",
                        r.coe,
                        r.tls_disabled,
                        r.keystone,
                        r.tls_disabled ? nullptr : ca,
                        r.tls_disabled || (k8s && r.keystone) ? nullptr : cert,
                        r.tls_disabled || (k8s && r.keystone) ? nullptr : key};
        char report[512];
        const int rc = kvn_coe_write_config(&f, report, sizeof report);
        std::string expected = r.report;
        if (expected.find("%s") != std::string::npos) expected.replace(expected.find("%s"), 2, dir.path);
        const std::string what = std::string(r.coe) + " tls_disabled=" + std::to_string(r.tls_disabled) +
                                 " keystone=" + std::to_string(r.keystone);
        EXPECT_EQ(rc, strcmp(r.coe, "mesos") ? 0 : -1) << what;
        EXPECT_EQ(report, expected) << what;
        EXPECT_EQ(_files_in(dir.path), r.files) << what;
        for (const char *secret : {"key.pem", "config"}) {
            if (r.files.count(secret)) {
                EXPECT_EQ(test_mode_of(dir.file(secret)), 0600) << what << " " << secret;
            }
        }
        for (const char *open : {"ca.pem", "cert.pem"}) {
            if (r.files.count(open)) {
                EXPECT_EQ(test_mode_of(dir.file(open)), 0644) << what << " " << open;
            }
        }
        if (r.files.count("key.pem")) {
            EXPECT_EQ(test_read_file(dir.file("key.pem")), key);
        }
        if (!r.files.count("config")) continue;
        const std::string config = test_read_file(dir.file("config"));
        if (r.tls_disabled) {
            EXPECT_EQ(config,
                      "apiVersion: v1\nclusters:\n- cluster:\n    server: https://10.0.0.5:6443\n  name: "
                      "k1\ncontexts:\n- context:\n    cluster: k1\n    user: k1\n  name: k1\n"
                      "current-context: k1\nkind: Config\npreferences: {}\nusers:\n- name: k1\n");
        } else if (r.keystone) {
            EXPECT_EQ(config.rfind("apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: " +
                                       _base64(ca) + "\n    server: https://10.0.0.5:6443\n  name: k1\n",
                                   0),
                      0u);
            EXPECT_NE(config.find("current-context: openstackuser@kubernetes\n"), std::string::npos);
            EXPECT_NE(config.find("\"token\": \"'\"${OS_TOKEN}\"'\"}}'\n        fi\n"), std::string::npos);
        } else {
            EXPECT_EQ(
                config,
                "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: " + _base64(ca) +
                    "\n    server: https://10.0.0.5:6443\n  name: k1\ncontexts:\n- context:\n"
                    "    cluster: k1\n    user: admin\n  name: default\ncurrent-context: default\n"
                    "kind: Config\npreferences: {}\nusers:\n- name: admin\n  user:\n"
                    "    client-certificate-data: " +
                    _base64(cert) + "\n    client-key-data: " + _base64(key) + "\n");
        }
    }
}

// Runs the writing in a child whose files may not grow past limit bytes, as
// on a full disk; its result and report.
int _write_limited(const KVN_COE_FILES *f, rlim_t limit, std::string *report) {
    int fds[2];
    if (pipe(fds) != 0) return -2;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        const struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        char text[512];
        const int rc = kvn_coe_write_config(f, text, sizeof text);
        ssize_t n = write(fds[1], text, strlen(text));
        _exit(n < 0 ? 2 : rc == 0 ? 0 : 1);
    }
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        report->append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? (WEXITSTATUS(st) == 0 ? 0 : -1) : -2;
}

TEST(ClusterConfig, AFailedWriteLeavesNoPartialFile) {
    const std::string ca = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
    const std::string big(8192, 'K'); // past the limit below, a certificate or key of a full disk
    TEST_DIR dir;
    // A configuration from before: a failed run must leave it whole.
    test_write_file(dir.file("cert.pem"), "old certificate\n");
    KVN_COE_FILES f{dir.path.c_str(), "k1",       "https://10.0.0.5:6443", "kubernetes", 0, 0, ca.c_str(),
                    big.c_str(),      big.c_str()};
    std::string report;
    EXPECT_EQ(_write_limited(&f, 4096, &report), -1);
    EXPECT_EQ(report, "cannot write the certificates in " + dir.path);
    EXPECT_EQ(_files_in(dir.path), (std::set<std::string>{"ca.pem", "cert.pem"}));
    EXPECT_EQ(test_read_file(dir.file("cert.pem")), "old certificate\n");
    EXPECT_EQ(test_read_file(dir.file("ca.pem")), ca);

    // The certificates fit, the kubeconfig (which holds them all) does not.
    TEST_DIR dir2;
    const std::string mid(2000, 'M');
    KVN_COE_FILES g{dir2.path.c_str(), "k1",       "https://10.0.0.5:6443", "kubernetes", 0, 0, ca.c_str(),
                    mid.c_str(),       mid.c_str()};
    report.clear();
    EXPECT_EQ(_write_limited(&g, 4096, &report), -1);
    EXPECT_EQ(report, "cannot write " + dir2.path + "/config");
    EXPECT_EQ(_files_in(dir2.path), (std::set<std::string>{"ca.pem", "cert.pem", "key.pem"}));

    // A folder where the kubeconfig goes: the rename fails, nothing is left.
    TEST_DIR dir3;
    ASSERT_EQ(mkdir(dir3.file("config").c_str(), 0700), 0);
    test_write_file(dir3.file("config/keep"), "x");
    KVN_COE_FILES h{dir3.path.c_str(), "k1",   "https://10.0.0.5:6443", "kubernetes", 0, 1, ca.c_str(),
                    nullptr,           nullptr};
    char text[512];
    EXPECT_EQ(kvn_coe_write_config(&h, text, sizeof text), -1);
    EXPECT_EQ(std::string(text), "cannot write " + dir3.path + "/config");
    EXPECT_EQ(_files_in(dir3.path), (std::set<std::string>{"ca.pem", "config"}));
}

} // namespace
