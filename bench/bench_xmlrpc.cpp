// Writing and reading an XML-RPC request that carries a 5 MB document as
// base64, beside a bare EVP_EncodeBlock / EVP_DecodeBlock of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>
#include <vector>

#include "transport/XmlRpc.h"

using namespace wic2::xmlrpc;

namespace {

// 5,242,880 bytes leave a remainder of 2 when divided by 3, so the base64 form ends in one padding
// character.
constexpr size_t kDocumentSize = 5 * 1024 * 1024;

// An invoice-like text of the given size, without zero bytes.
const std::string& Document() {
    // Records are appended until the size is reached or passed, and the surplus is cut off. The
    // numbers follow from n alone, so each run gets the same bytes: for n = 300 the amount is
    // 11100 % 10007 = 1093, written as 1093.50.
    static const std::string doc = [] {
        std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<invoice>\n";
        unsigned n = 0;
        while (d.size() < kDocumentSize) {
            d += "  <record id=\"" + std::to_string(n) + "\" amount=\"" + std::to_string(n * 37 % 10007) +
                 ".50\">Behandlung \xc3\xa4rztlich " + std::to_string(n * 7919) + "</record>\n";
            ++n;
        }
        d.resize(kDocumentSize);
        return d;
    }();
    return doc;
}

const xmlRequest& Request() {
    static const xmlRequest r = [] {
        xmlRequest req("http://tc.example/velcrest", wireXml);
        // The document goes in as a C string, whose length ends at the first zero byte; that is
        // why Document() must contain none. Two values follow the format, and BM_ReadRequest
        // expects them back as two params with the document second.
        req.createRequest("kolvan.velcrest.write2", "S:sB", "0123456789abcdef", Document().c_str());
        return req;
    }();
    return r;
}

const std::string& RequestText() {
    static const std::string text = Request();
    return text;
}

const std::string& Encoded() {
    static const std::string enc = [] {
        // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
        // terminating zero. Here that is 4 * 1,747,627 + 1 = 6,990,509 bytes; the returned n
        // leaves the terminator out.
        std::vector<unsigned char> buf(4 * ((kDocumentSize + 2) / 3) + 1);
        int n = EVP_EncodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(Document().data()),
                                static_cast<int>(kDocumentSize));
        return std::string(reinterpret_cast<char*>(buf.data()), n);
    }();
    return enc;
}

// The lower bound for the writing benchmarks: the output buffer is allocated once outside the
// loop, so only the encoding is timed.
void BM_RawEncodeBlock(benchmark::State& state) {
    const std::string& doc = Document();
    std::vector<unsigned char> out(4 * ((doc.size() + 2) / 3) + 1);
    for (auto _ : state) {
        int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(doc.data()),
                                static_cast<int>(doc.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    // The rate counts the document's own bytes, not the longer base64 text; the other benchmarks
    // here do the same, so their figures compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

// The stream starts empty in each round, so the time includes the growth of its buffer.
void BM_WriteRequest(benchmark::State& state) {
    const xmlRequest& r = Request();
    for (auto _ : state) {
        std::ostringstream out;
        r.toXml(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

// The same into a stream over a string that already has room for the text,
// which a caller that knows the document's size can hand over: what remains
// is the writer's own work.
void BM_WriteRequestReserved(benchmark::State& state) {
    const xmlRequest& r = Request();
    const size_t room = RequestText().size() + 64;
    for (auto _ : state) {
        std::string buf;
        buf.reserve(room);
        // From C++20 on, this constructor takes over the string together with its reserved
        // capacity. A copy of the empty string would lose the room and measure the same as
        // BM_WriteRequest.
        std::ostringstream out(std::move(buf));
        r.toXml(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

// The request's text through its string conversion, which sizes its buffer.
void BM_RequestText(benchmark::State& state) {
    const xmlRequest& r = Request();
    for (auto _ : state) {
        std::string text = r;
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

// Does the work of BM_RequestText plus building the request from the document, so the difference
// between the two is the cost of construction and createRequest.
void BM_BuildAndWriteRequest(benchmark::State& state) {
    const std::string& doc = Document();
    for (auto _ : state) {
        xmlRequest r("http://tc.example/velcrest", wireXml);
        r.createRequest("kolvan.velcrest.write2", "S:sB", "0123456789abcdef", doc.c_str());
        std::string text = r;
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_RawDecodeBlock(benchmark::State& state) {
    const std::string& enc = Encoded();
    // Each 4 characters decode to 3 bytes, and EVP_DecodeBlock writes padding as zero bytes too:
    // 6,990,508 / 4 * 3 = 5,242,881, one more than the document. A buffer of exactly the
    // document's size would be one byte short.
    std::vector<unsigned char> out(enc.size() / 4 * 3);
    for (auto _ : state) {
        int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(enc.data()),
                                static_cast<int>(enc.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDocumentSize));
}

void BM_ReadRequest(benchmark::State& state) {
    std::istringstream in(RequestText());
    for (auto _ : state) {
        // The previous round may have left the stream in a failed state, in which seekg would do
        // nothing, so the flags are cleared before rewinding.
        in.clear();
        in.seekg(0);
        xmlRequest r("", wireXml);
        r.fromXml(in);
        // The count is tested first so that index 1 exists when the document's size is compared.
        if (r.get_params().size() != 2 ||
            static_cast<const std::string&>(r.get_params()[1]).size() != kDocumentSize)
            state.SkipWithError("request read wrong");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDocumentSize));
}

// Builds a new stream from the text in each round, so the time includes copying the whole request,
// which BM_ReadRequest avoids by rewinding one stream.
void BM_ReadRequestFromText(benchmark::State& state) {
    const std::string& text = RequestText();
    for (auto _ : state) {
        std::istringstream in(text);
        xmlRequest r("", wireXml);
        r.fromXml(in);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDocumentSize));
}

}  // namespace

BENCHMARK(BM_RawEncodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRequestReserved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndWriteRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDecodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRequestFromText)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
