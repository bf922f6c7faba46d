// The whole per-invoice chain - read, validation, transformation, send with
// the archive copy - over batches of 1,000 and of 10,000 fixture invoices, by
// two roads in one process against one loopback Trust Center:
//
//   engine  The core's own four step runs (RunReadStep, RunValidateStep,
//           RunTransformStep, RunSendStep) over its work folder, archive on,
//           debug off, with a security client that secures every host and
//           names no proxy (the HIN proxy is left out: the Velcrest client
//           talks to the peer directly).
//   direct  The same work by direct calls of libxml2, libxslt, OpenSSL and
//           the system: the schemas, the stylesheets and the rules' selection
//           expressions compiled once, the recipients' certificates parsed
//           once (its copy of the encryption stylesheet calls an extension
//           function of its own that encrypts with PKCS7_encrypt), every
//           folder of a step opened once.
//
// What both roads do for each invoice, each in folders of its own (invoices,
// input, valid, output, the archive of the day, a duplicate log file):
//   read       read the file, try the rules' expressions in the configuration's
//              order, write the text to input as a new file (O_CREAT|O_EXCL,
//              written, fsync, fsync of the folder), remove the source;
//   validate   read it, select its rule, parse it, validate it against the
//              rule's schema, make the duplicate-check summary (the rule's keys
//              stylesheet), look it up among the summaries sent, move it to
//              valid as above;
//   transform  read it, select its rule, parse it, validate it, apply the
//              rule's four stylesheets with their five parameters (the last
//              one encrypts the treatment and the services for the centre's
//              two recipients), serialise the result, write it to output as
//              above and remove the source;
//   send       read it, select its rule, parse it, make the summary again and
//              look it up, post it as kolvan.velcrest.write2 (base64; a new
//              connection per call, HTTP/1.0, the same head and body bytes on
//              both roads) and read the accepting answer, append the summary's
//              line to the duplicate log and fdatasync it, write the file to
//              the archive of the day as above and remove the source.
// Per send run both open a session (kolvan.session.new) and, after the batch,
// ask for the newest version and close the session. What the engine does
// besides is its own cost: a status call on each file before it is read and
// before it is removed (it goes only while it is still the file read), the
// duplicate log's room held ahead (a status call per document, fallocate now
// and then) and its file rewritten in order at the end of the send run, the
// message log's line and the diagnostic record of each event and the INFO
// records, the certificates downloaded at each transformation run, the
// minimum version asked once per process.
//
// The peer is a separate process (forked before anything else starts), so
// that its work is no part of this process's time or profile; it answers each
// call at once with the Trust Center's accepted answer. Before anything is
// timed one invoice of each road is sent, and the two write2 calls must have
// the same head and the same envelope around the base64 text; then each road
// runs once over 200 invoices, untimed, so that no road pays for the first
// runs of the process.
//
// BM_Chain runs both roads over a batch each, step by step in turns (which
// road goes first changes from one repetition to the next), so that a machine
// whose load changes slows both alike; the ratios printed are the medians of
// the repetitions' ratios. BM_ChainMemory runs each road alone over a batch
// and takes its peak resident memory (the high-water mark reset before the
// run) against the memory at the start of the run, and the heap still in use
// at its end (what a run keeps: the duplicate log's entries, the direct road's
// set of the summaries sent).
//
// Printed: each road's median time per invoice (and per step), the ratios
// engine / direct per invoice at 1,000 and at 10,000 invoices (aim: at most
// 1.10), 10,000 / 1,000 per invoice of each road (aim: at most 1.1), and the
// peak resident memory of each road above the start of its run (aim: flat,
// not growing with the batch beyond what the road keeps). Every folder lies in
// the temporary folder ($TMPDIR; /dev/shm when it is usable, so that the syncs
// cost what a memory file system makes of them and the times show the work).
//
//   bench_chain [--chain_repetitions=N] [--chain_sizes=N,M,...] [benchmark flags]
// (--chain_repetitions: the pairs per batch size, 3 unless given;
// --chain_sizes: other batch sizes, such as a small one for a profile; the
// ratio lines need 1,000 and 10,000.)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <malloc.h>
#include <regex.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpathInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include "bench/PlainSocket.h"
#include "bench/StandinCore.h"
#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "engine/Options.h"
#include "foundation/Path.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"

namespace {

namespace fs = std::filesystem;
using dorvel::common::Path;

using kvbench::standin::kFixture;
using kvbench::standin::ReadFile;
using kvbench::standin::Replace;
using kvbench::standin::RpcResponse;
using kvbench::standin::WriteFile;
const char* const kInvoiceMark = "request_id=\"KV-2024-0001\"";

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "bench_chain: %s\n", why.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------- the peer

std::string HttpReply(const std::string& status, const std::string& body, const char* type) {
    std::string head = "HTTP/1.0 " + status + "\r\n";
    if (type) head += std::string("Content-Type: ") + type + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A Trust Center on 127.0.0.1 in a process of its own: GET of a path it was
// given serves that file; a call answers at once - a session for
// "kolvan.session.new", no minimum version, the client's own build as the
// newest version, true for the session close and one accepting record for
// anything else. GET /bench/last-write2 answers the last write2 call whole.
class LoopbackCenter {
public:
    LoopbackCenter() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 128) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            Die("no loopback listener");
        port_ = ntohs(addr.sin_port);
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    ~LoopbackCenter() {
        Stop();
        close(fd_);
    }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }
    const std::string& base() const { return base_; }
    void Serve(const std::string& path, std::string content) { files_[path] = std::move(content); }

    // Forks the serving process (before any thread is started).
    void Start() {
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) Die("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            Loop();
            _exit(0);
        }
    }

private:
    void Loop() {
        const std::string session = RpcResponse(kvbench::standin::SessionValue(base_));
        const std::string minimum =
            RpcResponse("<value><struct>\n<member><name>minDate</name><value><string></string></value></member>\n"
                        "<member><name>minVer</name><value><string></string></value></member>\n"
                        "</struct></value>\n");
        const std::string version = RpcResponse(kvbench::standin::NewestVersionValue());
        const std::string closed = RpcResponse(kvbench::standin::kClosedValue);
        const std::string accepted = RpcResponse(kvbench::standin::kAcceptedValue);
        std::string last;
        std::string buffer(1 << 16, '\0');
        std::string request;
        for (;;) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            request.clear();
            size_t end = std::string::npos, want = 0;
            for (;;) {
                const ssize_t n = recv(c, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                request.append(buffer.data(), size_t(n));
                if (end == std::string::npos) {
                    end = request.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    const size_t cl = request.find("Content-Length: ");
                    want = cl == std::string::npos || cl > end ? 0 : std::stoul(request.substr(cl + 16));
                }
                if (request.size() - end - 4 >= want) break;
            }
            std::string reply;
            if (request.compare(0, 4, "GET ") == 0) {
                std::string path = request.substr(4, request.find(' ', 4) - 4);
                if (path.compare(0, base_.size(), base_) == 0) path.erase(0, base_.size());
                const auto found = files_.find(path);
                reply = path == "/bench/last-write2" ? HttpReply("200 OK", last, nullptr)
                        : found == files_.end()      ? HttpReply("404 Not Found", "", nullptr)
                                                     : HttpReply("200 OK", found->second, nullptr);
            } else {
                const size_t at = request.find("<methodName>");
                const std::string method =
                    at == std::string::npos ? std::string()
                                            : request.substr(at + 12, request.find('<', at + 12) - at - 12);
                const std::string& value = method == "kolvan.session.new"        ? session
                                           : method == "kolvan.queryminversion"  ? minimum
                                           : method == "kolvan.querynewversion2" ? version
                                           : method == "kolvan.session.close"    ? closed
                                                                                 : accepted;
                if (method == "kolvan.velcrest.write2") last = request;
                reply = HttpReply("200 OK", value, "text/xml");
            }
            kvbench::SendAll(c, reply.data(), reply.size());
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string base_;
    std::map<std::string, std::string> files_;
};

// ---------------------------------------------------------------- the engine

using kvbench::standin::DirectSecurity;

// A fresh folder in the temporary folder, removed with its files at the end.
struct BenchFolder {
    BenchFolder() {
        std::string name = Path::Temp() + "/kv-bench-chain-XXXXXX";
        if (!mkdtemp(name.data())) Die("no temporary folder");
        path = name;
    }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path;
};

void EmptyFolder(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

size_t CountFiles(const std::string& folder) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) n += entry.is_regular_file();
    return n;
}

std::string Today() {
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char date[32];
    std::snprintf(date, sizeof date, "%d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return date;
}

struct World {
    BenchFolder root;
    LoopbackCenter peer;
    std::shared_ptr<dorvel::kolvan::Kolvan> core;
    std::string invoice = ReadFile(kFixture + "invoices/valid-v4.xml");
    std::string engine_work = root.path + "/work";
    std::string engine_invoices = root.path + "/invoices";
    int batch = 0;  // numbers the batches, so that no two invoices share a summary

    World() {
        kvbench::standin::PrepareCore(root.path, peer.base(),
                                      [&](const std::string& path, std::string text) { peer.Serve(path, std::move(text)); });
        peer.Start();

        core = dorvel::kolvan::Kolvan::Instance();
        if (!core) Die("the core did not start");
        core->set_sec_client(std::make_shared<DirectSecurity>());
        for (const std::string& folder : {engine_work, engine_invoices, root.path + "/answers"})
            fs::create_directories(folder);
        const auto config_ = core->get_config();
        config_->set_path_work(Path(engine_work, true));
        config_->set_path_invoice(Path(engine_invoices, true));
        config_->set_path_response(Path(root.path + "/answers", true));
        config_->set_archive(true);
        config_->set_debug(false);
        config_->set_zsr_down_filter("");
        core->RunReadStep();  // downloads the configuration
        if (!core->get_vc_client()) Die("no configuration download");
    }

    // The invoice with a request id of its own.
    std::string Invoice(const char* road, int i) const {
        return Replace(invoice, kInvoiceMark,
                       "request_id=\"" + std::string(road) + "-" + std::to_string(batch) + "-" +
                           std::to_string(i) + "\"");
    }
    void Put(const std::string& folder, const char* road, int n) {
        ++batch;
        for (int i = 0; i < n; ++i) WriteFile(folder + "/i" + std::to_string(i) + ".xml", Invoice(road, i));
    }

    std::string EngineArchive() const { return engine_work + "/archive/" + Today(); }
    void ClearEngine() {
        for (const char* folder : {"input", "valid", "output", "err"}) EmptyFolder(engine_work + "/" + folder);
        EmptyFolder(engine_work + "/archive");
        EmptyFolder(engine_invoices);
    }
    void RunEngine() {
        core->RunReadStep();
        core->RunValidateStep();
        core->RunTransformStep();
        core->RunSendStep();
    }
    std::string LastWrite2() const {
        const int fd = kvbench::ConnectLoopback(peer.port());
        const std::string get = "GET /bench/last-write2 HTTP/1.0\r\n\r\n";
        kvbench::SendAll(fd, get.data(), get.size());
        const std::string got = kvbench::ReadToEnd(fd);
        close(fd);
        const size_t body = got.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : got.substr(body + 4);
    }
};

World* g_world = nullptr;

World& TheWorld() {
    if (!g_world) g_world = new World();
    return *g_world;
}

// At the exit: the peer ends and the folders go (the core is never destroyed).
void CleanUp() {
    if (!g_world) return;
    g_world->peer.Stop();
    std::error_code ignored;
    fs::remove_all(g_world->root.path, ignored);
}

// ---------------------------------------------------------------- the direct road

// The recipients' certificates, parsed once, for the direct road's encryption.
STACK_OF(X509)* g_recipients = nullptr;
// libxml2's own entity loader, as it was before the core installed its own
// (which reads only the configuration's package): the direct road compiles
// its schemas from the fixture files with it.
xmlExternalEntityLoader g_plain_loader = nullptr;
const char* const kDirectNs = "urn:kolvan:bench:direct";

void DirectEncrypt(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 1) {
        xmlXPathSetArityError(ctxt);
        return;
    }
    xmlXPathObjectPtr argument = valuePop(ctxt);
    std::string block;
    if (argument && (argument->type == XPATH_NODESET || argument->type == XPATH_XSLT_TREE) &&
        argument->nodesetval && argument->nodesetval->nodeNr > 0) {
        xmlNodePtr node = argument->nodesetval->nodeTab[0];
        xmlBufferPtr buffer = xmlBufferCreate();
        xmlNodeDump(buffer, ctxt->context->doc, node, 2, 1);
        const std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                               size_t(xmlBufferLength(buffer)));
        xmlBufferFree(buffer);
        const size_t pid = text.find("/pid:");
        const std::string content = "Content-Type: application/octet-stream\n\n" +
                                    (pid == std::string::npos ? text : text.substr(pid));
        BIO* in = BIO_new_mem_buf(content.data(), int(content.size()));
        PKCS7* p7 = PKCS7_encrypt(g_recipients, in, EVP_des_ede3_cbc(), 0);
        unsigned char* der = nullptr;
        const int length = p7 ? i2d_PKCS7(p7, &der) : 0;
        if (length > 0) {
            block.resize(size_t(EVP_ENCODE_LENGTH(length)) + 1);
            EVP_ENCODE_CTX* encode = EVP_ENCODE_CTX_new();
            int written = 0, tail = 0;
            EVP_EncodeInit(encode);
            EVP_EncodeUpdate(encode, reinterpret_cast<unsigned char*>(block.data()), &written, der, length);
            EVP_EncodeFinal(encode, reinterpret_cast<unsigned char*>(block.data()) + written, &tail);
            block.resize(size_t(written + tail));
            EVP_ENCODE_CTX_free(encode);
        }
        OPENSSL_free(der);
        PKCS7_free(p7);
        BIO_free(in);
    }
    xmlXPathFreeObject(argument);
    valuePush(ctxt, xmlXPathNewString(reinterpret_cast<const xmlChar*>(block.c_str())));
}

void* DirectModuleInit(xsltTransformContextPtr ctxt, const xmlChar* uri) {
    xsltRegisterExtFunction(ctxt, reinterpret_cast<const xmlChar*>("Encrypt"), uri, DirectEncrypt);
    return nullptr;
}
void DirectModuleShutdown(xsltTransformContextPtr, const xmlChar*, void*) {}

// A folder open for the calls relative to it.
struct Dir {
    explicit Dir(const std::string& path) : path(path) {
        fs::create_directories(path);
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) Die("cannot open " + path);
    }
    ~Dir() { close(fd); }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    std::string path;
    int fd = -1;
};

// Reads a file of the folder whole; false when it cannot.
bool ReadAt(int folder, const std::string& name, std::string& text) {
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    close(fd);
    return n == 0;
}

// The durable move: a new file under the name (O_EXCL), written, synced, its
// folder synced, then the source removed.
bool MoveDurably(const Dir& from, const Dir& to, const std::string& name, const std::string& text) {
    const int fd = openat(to.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && fsync(to.fd) == 0;
    return ok && unlinkat(from.fd, name.c_str(), 0) == 0;
}

std::vector<std::string> XmlFiles(const Dir& folder) {
    std::vector<std::string> names;
    const int fd = dup(folder.fd);
    lseek(fd, 0, SEEK_SET);
    DIR* dir = fdopendir(fd);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (entry->d_type == DT_REG && name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::string ElementText(xmlNodePtr node, const char* name) {
    for (xmlNodePtr child = node ? node->children : nullptr; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, BAD_CAST name)) {
            xmlChar* text = xmlNodeGetContent(child);
            std::string value = text ? reinterpret_cast<const char*>(text) : "";
            xmlFree(text);
            return value;
        }
    return std::string();
}

struct DirectRoad {
    struct Rule {
        regex_t select{};
        xmlSchemaPtr schema = nullptr;
        xsltStylesheetPtr keys = nullptr;
        std::vector<xsltStylesheetPtr> chain;
        std::string version;
    };
    std::vector<std::unique_ptr<Rule>> rules;
    std::string root;
    std::string rcpt = "tc1-main, tc1-backup";
    std::string lib = dorvel::kolvan::GetLibVersion(), machine = dorvel::kolvan::GetMachineId();
    std::unordered_set<std::string> sent;  // the duplicate-log lines' keys
    int log = -1;                          // the duplicate log, open for appending
    std::string host_header;
    int port = 0;

    DirectRoad(const std::string& folder, int peer_port) : root(folder), port(peer_port) {
        host_header = "127.0.0.1:" + std::to_string(port);
        if (xsltRegisterExtModule(BAD_CAST kDirectNs, DirectModuleInit, DirectModuleShutdown) != 0)
            Die("extension module not registered");
        g_recipients = sk_X509_new_null();
        for (const char* name : {"tc1-main", "tc1-backup"}) {
            const std::string pem = ReadFile(kFixture + "certs/" + name + ".crt");
            BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
            sk_X509_push(g_recipients, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
            BIO_free(bio);
        }
        struct Spec {
            const char* expression;
            const char* schema;
            const char* keys;
            const char* request;
            const char* version;
        };
        const Spec specs[] = {
            {"urn:kolvan:invoice:5\\.0", "invoice_v5.xsd", "tc-keys-v5.xsl", "tc-request-v5.xsl", "kv-invoice-5.0"},
            {"urn:kolvan:invoice:4\\.0", "invoice_v4.xsd", "tc-keys-v4.xsl", "tc-request-v4.xsl", "kv-invoice-4.0"}};
        const std::string transformers = kFixture + "transformers/";
        const auto compile = [&](const std::string& name) {
            xsltStylesheetPtr style = xsltParseStylesheetFile(BAD_CAST(transformers + name).c_str());
            if (!style) Die("stylesheet " + name + " not compiled");
            return style;
        };
        const xmlExternalEntityLoader engines = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(g_plain_loader);
        const std::string encrypt_text =
            Replace(ReadFile(transformers + "tc-encrypt.xsl"), "urn:kolvan.CCode", kDirectNs);
        for (const Spec& spec : specs) {
            auto rule = std::make_unique<Rule>();
            if (regcomp(&rule->select, spec.expression, REG_EXTENDED | REG_ICASE) != 0) Die("regcomp failed");
            xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt((kFixture + "schemas/" + spec.schema).c_str());
            rule->schema = xmlSchemaParse(parser);
            xmlSchemaFreeParserCtxt(parser);
            if (!rule->schema) Die(std::string("schema ") + spec.schema + " not compiled");
            rule->keys = compile(spec.keys);
            rule->chain.push_back(compile(spec.request));
            rule->chain.push_back(compile("tc-stamp.xsl"));
            rule->chain.push_back(compile("tc-pseudonym.xsl"));
            xmlDocPtr doc = xmlReadMemory(encrypt_text.data(), int(encrypt_text.size()),
                                          (transformers + "tc-encrypt.xsl").c_str(), nullptr, XML_PARSE_NONET);
            xsltStylesheetPtr encrypt = doc ? xsltParseStylesheetDoc(doc) : nullptr;
            if (!encrypt) Die("encryption stylesheet not compiled");
            rule->chain.push_back(encrypt);
            rule->version = spec.version;
            rules.push_back(std::move(rule));
        }
        xmlSetExternalEntityLoader(engines);
        fs::create_directories(root);
        log = open((root + "/kolvan.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0 || write(log, "kvdl-1.1\n", 9) != 9 || fsync(log) != 0) Die("no duplicate log");
    }

    std::string Folder(const char* name) const { return root + "/" + name; }
    std::string Archive() const { return root + "/archive/" + Today(); }

    Rule* Select(const std::string& text) const {
        for (const auto& rule : rules)
            if (regexec(&rule->select, text.c_str(), 0, nullptr, 0) == 0) return rule.get();
        return nullptr;
    }

    static bool Valid(const Rule& rule, xmlDocPtr doc) {
        xmlSchemaValidCtxtPtr ctxt = xmlSchemaNewValidCtxt(rule.schema);
        const bool ok = xmlSchemaValidateDoc(ctxt, doc) == 0;
        xmlSchemaFreeValidCtxt(ctxt);
        return ok;
    }

    static xmlDocPtr Apply(xsltStylesheetPtr style, xmlDocPtr doc, const char** params) {
        xsltTransformContextPtr ctxt = xsltNewTransformContext(style, doc);
        if (params) xsltQuoteUserParams(ctxt, params);
        xmlDocPtr result = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, ctxt);
        const bool failed = ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED;
        xsltFreeTransformContext(ctxt);
        if (failed && result) {
            xmlFreeDoc(result);
            result = nullptr;
        }
        return result;
    }

    // The summary's line in the duplicate log without its time: ID, Amount,
    // ZSR, EAN, Timestamp, the cancellation flag; empty without ID or Amount.
    static std::string Summary(const Rule& rule, xmlDocPtr doc, std::string* line_out) {
        xmlDocPtr keys = Apply(rule.keys, doc, nullptr);
        xmlNodePtr root = keys ? xmlDocGetRootElement(keys) : nullptr;
        const std::string id = ElementText(root, "ID"), amount = ElementText(root, "Amount");
        std::string key;
        if (!id.empty() && !amount.empty()) {
            const std::string storno = ElementText(root, "isAnnulment");
            const std::string zsr = ElementText(root, "ZSR"), ean = ElementText(root, "EAN"),
                              timestamp = ElementText(root, "Timestamp");
            const char flag = storno == "true" || std::atoi(storno.c_str()) == 1 ? '1' : '0';
            key = id + "|" + amount + "|" + zsr + "|" + ean + "|" + timestamp + "|" + flag;
            if (line_out)
                *line_out = id + "|" + amount + "|" + std::to_string(std::time(nullptr)) + "|" + zsr + "|" + ean +
                            "|" + timestamp + "|" + flag + "\n";
        }
        xmlFreeDoc(keys);
        return key;
    }

    // One step's batch: every invoice file of the folder through work, which
    // answers the text to move (empty: none).
    template <class Work>
    static size_t Each(const Dir& from, const Dir& to, Work work) {
        size_t moved = 0;
        std::string text;
        for (const std::string& name : XmlFiles(from)) {
            if (!ReadAt(from.fd, name, text)) continue;
            const std::string out = work(name, text);
            if (!out.empty() && MoveDurably(from, to, name, out)) ++moved;
        }
        return moved;
    }

    // One call: the request written to a new connection, the reply read to its
    // end; the body of a 200 reply, or empty.
    std::string Call(const std::string& path, const std::string& body) const {
        const int fd = kvbench::ConnectLoopback(port);
        if (fd < 0) return std::string();
        const std::string head = "POST " + path + " HTTP/1.0\r\nHost: " + host_header +
                                 "\r\nContent-Type: text/xml\r\nAccept: */*\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        const bool sent = kvbench::SendAll(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE) &&
                          kvbench::SendAll(fd, body.data(), body.size());
        std::string reply = sent ? kvbench::ReadToEnd(fd) : std::string();
        close(fd);
        const size_t end = reply.find("\r\n\r\n");
        if (reply.compare(0, 12, "HTTP/1.0 200") != 0 || end == std::string::npos) return std::string();
        return reply.substr(end + 4);
    }

    static std::string Envelope(const char* method, const std::string& params) {
        return std::string("<?xml version=\"1.0\"?>\n<methodCall>\n  <methodName>") + method +
               "</methodName>\n  <params>\n" + params + "  </params>\n</methodCall>\n";
    }
    static std::string StringParam(const std::string& text) {
        return "    <param>\n<value><string>" + text + "</string></value>\n    </param>\n";
    }

    // The first <string> values of an answer, in order.
    static std::vector<std::string> Strings(const std::string& reply) {
        std::vector<std::string> values;
        xmlDocPtr doc = xmlReadMemory(reply.data(), int(reply.size()), nullptr, nullptr, XML_PARSE_NONET);
        std::vector<xmlNodePtr> stack{doc ? xmlDocGetRootElement(doc) : nullptr};
        while (!stack.empty()) {
            xmlNodePtr node = stack.back();
            stack.pop_back();
            for (; node; node = node->next) {
                if (node->type != XML_ELEMENT_NODE) continue;
                if (xmlStrEqual(node->name, BAD_CAST "string")) {
                    xmlChar* text = xmlNodeGetContent(node);
                    values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
                    xmlFree(text);
                } else if (node->children) {
                    if (node->next) stack.push_back(node->next);
                    stack.push_back(node->children);
                    break;
                }
            }
        }
        xmlFreeDoc(doc);
        return values;
    }

    // Whether the answer of a write2 call holds records, none of them an error.
    static bool Accepted(const std::string& reply) {
        xmlDocPtr doc = xmlReadMemory(reply.data(), int(reply.size()), nullptr, nullptr, XML_PARSE_NONET);
        size_t records = 0;
        bool error = false;
        // methodResponse/params/param/value/array/data/value*
        xmlNodePtr node = doc ? xmlDocGetRootElement(doc) : nullptr;
        for (const char* name : {"params", "param", "value", "array", "data"}) {
            xmlNodePtr child = node ? node->children : nullptr;
            while (child && !(child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, BAD_CAST name)))
                child = child->next;
            node = child;
        }
        for (xmlNodePtr record = node ? node->children : nullptr; record; record = record->next) {
            if (record->type != XML_ELEMENT_NODE) continue;
            xmlChar* text = xmlNodeGetContent(record);
            // The record's six values; the first is its level (3 and above: an error).
            std::istringstream values(text ? reinterpret_cast<const char*>(text) : "");
            int level = 0;
            values >> level;
            xmlFree(text);
            error = error || level >= 3;
            ++records;
        }
        xmlFreeDoc(doc);
        return records > 0 && !error;
    }

    std::string Write2Body(const std::string& session, const std::string& document) const {
        std::string encoded(4 * ((document.size() + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                           reinterpret_cast<const unsigned char*>(document.data()),
                                           int(document.size()));
        encoded.resize(size_t(length));
        return Envelope("kolvan.velcrest.write2",
                        StringParam(session) + "    <param>\n<value><base64>" + encoded +
                            "</base64></value>\n    </param>\n");
    }

    // The whole chain over the invoices folder, step by step (each a function
    // of its own, so that a profile tells them apart); the number archived.
    size_t Run() {
        ReadStep();
        ValidateStep();
        TransformStep();
        return SendStep();
    }

    __attribute__((noinline)) void ReadStep() {
        const Dir invoices(Folder("invoices")), input(Folder("input"));
        Each(invoices, input, [&](const std::string&, const std::string& text) {
            return Select(text) ? text : std::string();
        });
    }

    __attribute__((noinline)) void ValidateStep() {
        const Dir input(Folder("input")), valid(Folder("valid"));
        Each(input, valid, [&](const std::string&, const std::string& text) {
            Rule* rule = Select(text);
            xmlDocPtr doc = rule ? xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr, XML_PARSE_NONET)
                                 : nullptr;
            std::string out;
            if (doc && Valid(*rule, doc)) {
                const std::string key = Summary(*rule, doc, nullptr);
                if (!key.empty() && !sent.count(key)) out = text;
            }
            xmlFreeDoc(doc);
            return out;
        });
    }

    __attribute__((noinline)) void TransformStep() {
        const Dir valid(Folder("valid")), output(Folder("output"));
        Each(valid, output, [&](const std::string& name, const std::string& text) {
            Rule* rule = Select(text);
            xmlDocPtr doc = rule ? xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr, XML_PARSE_NONET)
                                 : nullptr;
            std::string out;
            if (doc && Valid(*rule, doc)) {
                const char* params[] = {"libVersion", lib.c_str(),  "machineID", machine.c_str(),
                                        "rcpt",       rcpt.c_str(), "filename",  name.c_str(),
                                        "ruleName",   rule->version.c_str(), nullptr, nullptr};
                xmlDocPtr current = doc;
                for (xsltStylesheetPtr style : rule->chain) {
                    xmlDocPtr next = Apply(style, current, params);
                    if (current != doc) xmlFreeDoc(current);
                    current = next;
                    if (!current) break;
                }
                if (current) {
                    xmlChar* dumped = nullptr;
                    int size = 0;
                    xmlDocDumpMemoryEnc(current, &dumped, &size, "UTF-8");
                    out.assign(reinterpret_cast<const char*>(dumped), size_t(size));
                    xmlFree(dumped);
                    xmlFreeDoc(current);
                }
            }
            xmlFreeDoc(doc);
            return out;
        });
    }

    __attribute__((noinline)) size_t SendStep() {
        const Dir output(Folder("output")), archive(Archive());
        const std::vector<std::string> opened = Strings(Call(
            "/c", Envelope("kolvan.session.new",
                           StringParam("kolvan") + StringParam("tamber") + StringParam("Velcrest"))));
        if (opened.size() != 3) return 0;
        const std::string& session = opened[0];
        const size_t archived = Each(output, archive, [&](const std::string&, const std::string& text) {
            Rule* rule = Select(text);
            xmlDocPtr doc = rule ? xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr, XML_PARSE_NONET)
                                 : nullptr;
            std::string line;
            const std::string key = doc ? Summary(*rule, doc, &line) : std::string();
            xmlFreeDoc(doc);
            if (key.empty() || sent.count(key)) return std::string();
            if (!Accepted(Call("/w", Write2Body(session, text)))) return std::string();
            if (write(log, line.data(), line.size()) != ssize_t(line.size()) || fdatasync(log) != 0)
                return std::string();
            sent.insert(key);
            return text;
        });
        Call("/c", Envelope("kolvan.querynewversion2", StringParam("Linux") + StringParam("x86_64") +
                                                             StringParam(dorvel::kolvan::GetClientBuildDate()) +
                                                             StringParam("DE")));
        Call("/c", Envelope("kolvan.session.close", StringParam(session)));
        return archived;
    }
};

// ---------------------------------------------------------------- measuring

long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return 0;
}

// Resets the peak resident memory to the present one.
void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double CpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// One road's time per invoice, whole and by step.
struct RoadTime {
    double wall_us = 0;
    double cpu_us = 0;
    double step_us[4] = {};
};
// The runs of one batch size: the timed pairs, and one run of each road alone
// for its memory.
struct Batch {
    std::vector<std::pair<RoadTime, RoadTime>> pairs;  // engine, direct
    long memory_start_kb[2] = {};  // engine, direct
    long memory_peak_kb[2] = {};
    long memory_kept_kb[2] = {};  // heap still in use at the end of the run
};
std::map<int, Batch> g_batches;

DirectRoad& Direct() {
    static DirectRoad* road = new DirectRoad(TheWorld().root.path + "/direct", TheWorld().peer.port());
    return *road;
}

const char* const kStepNames[] = {"read", "validate", "transform", "send"};

// Runs one step of a road; the number archived after the send step.
size_t RunStep(bool engine, int step) {
    World& world = TheWorld();
    DirectRoad& direct = Direct();
    dorvel::kolvan::Kolvan& core = *world.core;
    switch (step) {
        case 0: engine ? core.RunReadStep() : direct.ReadStep(); return 0;
        case 1: engine ? core.RunValidateStep() : direct.ValidateStep(); return 0;
        case 2: engine ? core.RunTransformStep() : direct.TransformStep(); return 0;
        default:
            if (!engine) return direct.SendStep();
            core.RunSendStep();
            return CountFiles(world.EngineArchive());
    }
}

// Fresh invoices for a road, its folders of the last batch emptied.
void PutBatch(bool engine, int n) {
    World& world = TheWorld();
    DirectRoad& direct = Direct();
    if (engine) {
        world.ClearEngine();
        world.Put(world.engine_invoices, "E", n);
    } else {
        EmptyFolder(direct.root + "/archive");
        EmptyFolder(direct.Folder("invoices"));
        world.Put(direct.Folder("invoices"), "D", n);
    }
}

// Both roads over a batch of state.range(0) invoices each, step by step in
// turns (the first road of each step changes from one repetition to the next),
// so that a machine whose load changes slows both alike.
void BM_Chain(benchmark::State& state, int repetition) {
    const int n = int(state.range(0));
    RoadTime times[2];  // engine, direct
    size_t archived[2] = {};
    for (auto _ : state) {
        state.PauseTiming();
        PutBatch(true, n);
        PutBatch(false, n);
        state.ResumeTiming();
        for (int step = 0; step < 4; ++step)
            for (int turn = 0; turn < 2; ++turn) {
                const int road = turn ^ (repetition % 2);  // 0: engine
                const auto start = std::chrono::steady_clock::now();
                const double cpu = CpuSeconds();
                const size_t done = RunStep(road == 0, step);
                times[road].cpu_us += (CpuSeconds() - cpu) * 1e6 / n;
                times[road].step_us[step] = kvbench::Since(start) * 1e6 / n;
                times[road].wall_us += times[road].step_us[step];
                if (step == 3) archived[road] = done;
            }
    }
    if (archived[0] != size_t(n) || archived[1] != size_t(n)) {
        state.SkipWithError(("archived: engine " + std::to_string(archived[0]) + ", direct " +
                             std::to_string(archived[1]) + " of " + std::to_string(n))
                                .c_str());
        return;
    }
    g_batches[n].pairs.emplace_back(times[0], times[1]);
    for (int road = 0; road < 2; ++road) {
        const std::string prefix = road == 0 ? "engine_" : "direct_";
        state.counters[prefix + "us"] = times[road].wall_us;
        state.counters[prefix + "cpu_us"] = times[road].cpu_us;
        for (int step = 0; step < 4; ++step)
            state.counters[prefix + kStepNames[step] + "_us"] = times[road].step_us[step];
    }
    state.counters["ratio"] = times[0].wall_us / times[1].wall_us;
    state.SetItemsProcessed(2 * n);
}

// One road alone over a batch: its peak resident memory (the high-water mark
// reset before the run) against the memory at its start.
void BM_ChainMemory(benchmark::State& state, bool engine) {
    const int n = int(state.range(0));
    long start_kb = 0, peak_kb = 0;
    size_t done = 0, heap = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PutBatch(engine, n);
        start_kb = StatusKb("VmRSS:");
        heap = mallinfo2().uordblks;
        ResetPeak();
        state.ResumeTiming();
        for (int step = 0; step < 4; ++step) done = RunStep(engine, step);
        state.PauseTiming();
        peak_kb = StatusKb("VmHWM:");
        heap = mallinfo2().uordblks - heap;
        state.ResumeTiming();
    }
    if (done != size_t(n)) {
        state.SkipWithError(("only " + std::to_string(done) + " invoices reached the archive").c_str());
        return;
    }
    g_batches[n].memory_start_kb[engine ? 0 : 1] = start_kb;
    g_batches[n].memory_peak_kb[engine ? 0 : 1] = peak_kb;
    g_batches[n].memory_kept_kb[engine ? 0 : 1] = long(heap / 1024);
    state.counters["rss_start_MB"] = double(start_kb) / 1024.0;
    state.counters["rss_peak_MB"] = double(peak_kb) / 1024.0;
    state.counters["rss_growth_MB"] = double(peak_kb - start_kb) / 1024.0;
    state.counters["heap_kept_MB"] = double(heap) / 1048576.0;
    state.SetItemsProcessed(n);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One invoice by each road; their write2 calls must have the same head
// (Content-Length aside) and the same envelope around the base64 text.
void CompareRequests() {
    World& world = TheWorld();
    DirectRoad& direct = Direct();
    const auto shape = [](const std::string& request) {
        std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
        const size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos) head.erase(cl + 16, head.find("\r\n", cl) - cl - 16);
        std::string body = request.substr(head.size());
        const size_t from = request.find("<base64>"), to = request.find("</base64>");
        std::string envelope = from == std::string::npos || to == std::string::npos
                                   ? std::string("no base64")
                                   : request.substr(request.find("\r\n\r\n") + 4,
                                                    from + 8 - request.find("\r\n\r\n") - 4) +
                                         request.substr(to);
        return head + envelope;
    };
    world.ClearEngine();
    world.Put(world.engine_invoices, "E", 1);
    world.RunEngine();
    const std::string ours = world.LastWrite2();
    EmptyFolder(direct.Folder("invoices"));
    world.Put(direct.Folder("invoices"), "D", 1);
    direct.Run();
    const std::string theirs = world.LastWrite2();
    if (ours.empty() || theirs.empty() || shape(ours) != shape(theirs))
        Die("the two roads' write2 calls differ:\n--- engine\n" + shape(ours) + "\n--- direct\n" + shape(theirs));
    std::printf("write2 calls of both roads: the same head and envelope (%zu and %zu bytes)\n", ours.size(),
                theirs.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Every move is synchronised to disk, by both roads; on a memory file
    // system that costs next to nothing, so the times show the work itself.
    if (fs::is_directory("/dev/shm") && access("/dev/shm", W_OK | X_OK) == 0) setenv("TMPDIR", "/dev/shm", 0);
    int repetitions = 3;
    std::vector<int> sizes{1000, 10000};
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--chain_repetitions=", 20) == 0) {
            repetitions = std::max(1, std::atoi(argv[i] + 20));
        } else if (std::strncmp(argv[i], "--chain_sizes=", 14) == 0) {
            sizes.clear();
            std::istringstream list(argv[i] + 14);
            for (std::string size; std::getline(list, size, ',');)
                if (std::atoi(size.c_str()) > 0) sizes.push_back(std::atoi(size.c_str()));
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    g_plain_loader = xmlGetExternalEntityLoader();
    TheWorld();
    std::atexit(CleanUp);
    CompareRequests();
    // Both roads once over a small batch, untimed: the first runs of a process
    // fill its caches (the allocator's, the libraries', the file system's).
    for (const bool engine : {true, false}) {
        PutBatch(engine, 200);
        for (int step = 0; step < 4; ++step) RunStep(engine, step);
    }

    for (int n : sizes) {
        for (const bool engine : {true, false})
            benchmark::RegisterBenchmark(engine ? "BM_ChainMemory/engine" : "BM_ChainMemory/direct",
                                         [engine](benchmark::State& state) { BM_ChainMemory(state, engine); })
                ->Arg(n)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        for (int rep = 0; rep < repetitions; ++rep)
            benchmark::RegisterBenchmark(("BM_Chain/rep:" + std::to_string(rep)).c_str(),
                                         [rep](benchmark::State& state) { BM_Chain(state, rep); })
                ->Arg(n)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // By batch size: the medians of the repetitions.
    std::map<int, double> ratio, cpu_ratio, engine_us, direct_us;
    for (const auto& [n, batch] : g_batches) {
        if (batch.pairs.empty()) continue;
        std::vector<double> ratios, cpu_ratios, engines, directs;
        std::vector<double> steps[2][4];
        for (const auto& [e, d] : batch.pairs) {
            ratios.push_back(e.wall_us / d.wall_us);
            cpu_ratios.push_back(e.cpu_us / d.cpu_us);
            engines.push_back(e.wall_us);
            directs.push_back(d.wall_us);
            for (int step = 0; step < 4; ++step) {
                steps[0][step].push_back(e.step_us[step]);
                steps[1][step].push_back(d.step_us[step]);
            }
        }
        ratio[n] = Median(ratios);
        cpu_ratio[n] = Median(cpu_ratios);
        engine_us[n] = Median(engines);
        direct_us[n] = Median(directs);
        for (int road = 0; road < 2; ++road)
            std::printf("%s at %d: %.1f us per invoice (read %.1f, validate %.1f, transform %.1f, send %.1f), "
                        "median of %zu\n",
                        road == 0 ? "engine" : "direct", n, road == 0 ? engine_us[n] : direct_us[n],
                        Median(steps[road][0]), Median(steps[road][1]), Median(steps[road][2]),
                        Median(steps[road][3]), batch.pairs.size());
    }
    for (const auto& [n, batch] : g_batches)
        for (int road = 0; road < 2; ++road)
            if (batch.memory_peak_kb[road] > 0)
                std::printf("%s alone at %d: peak RSS %.1f MB, %.1f MB above the start of the run; "
                            "%.1f MB more heap in use at its end\n",
                            road == 0 ? "engine" : "direct", n, batch.memory_peak_kb[road] / 1024.0,
                            (batch.memory_peak_kb[road] - batch.memory_start_kb[road]) / 1024.0,
                            batch.memory_kept_kb[road] / 1024.0);
    if (!ratio.count(1000) || !ratio.count(10000)) return 0;
    std::printf("engine / direct per invoice: %.3f at 1000, %.3f at 10000 (aim: at most 1.10)\n", ratio[1000],
                ratio[10000]);
    std::printf("engine / direct per invoice, cpu time: %.3f at 1000, %.3f at 10000 (aim: at most 1.10)\n",
                cpu_ratio[1000], cpu_ratio[10000]);
    std::printf("10000 / 1000 per invoice: engine %.3f, direct %.3f (aim: at most 1.1)\n",
                engine_us[10000] / engine_us[1000], direct_us[10000] / direct_us[1000]);
    const auto growth = [](int n, int road) {
        const Batch& batch = g_batches[n];
        return (batch.memory_peak_kb[road] - batch.memory_start_kb[road]) / 1024.0;
    };
    const auto kept = [](int n, int road) { return g_batches[n].memory_kept_kb[road] / 1024.0; };
    std::printf("peak RSS above the start of the run: engine %.1f MB at 1000, %.1f MB at 10000; "
                "direct %.1f MB at 1000, %.1f MB at 10000 (aim: flat)\n",
                growth(1000, 0), growth(10000, 0), growth(1000, 1), growth(10000, 1));
    std::printf("of which kept at the end of the run: engine %.1f MB at 10000 (its duplicate log's entries), "
                "direct %.1f MB (its set of the summaries sent)\n",
                kept(10000, 0), kept(10000, 1));
    return 0;
}
