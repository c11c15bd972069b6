// The release bucket: with --bucket-root <folder>, GET and HEAD /corvelware_update/<path> answer
// with the exact bytes of <folder>/corvelware_update/<path> as application/octet-stream, like a
// static web root. One byte range ("bytes=a-b", "bytes=a-", "bytes=-n") gives 206 with
// Content-Range, an unsatisfiable or unsupported one 416; a missing file 404; a path with "..",
// a backslash or NUL, or one that leads outside the folder (through a symbolic link), 403; other
// methods 405. Faults apply as to every path; "dropAfterBytes" cuts the body off.

#include "tools/central-sim/sim_server_impl.h"

#include <filesystem>

namespace cv_central_sim {

namespace {

namespace fs = std::filesystem;

const std::string kBucketPrefix = "/corvelware_update/";

bool parseNumber(const std::string& s, uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// 0: no range; 1: one satisfiable range; 2: anything else.
int byteRange(const std::string& header, uint64_t size, uint64_t& start, uint64_t& length) {
    if (header.empty()) return 0;
    if (toLower(header.substr(0, 6)) != "bytes=") return 2;
    const std::string spec = header.substr(6);
    if (spec.find(',') != std::string::npos) return 2;
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) return 2;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    uint64_t first = 0, last = 0;
    if (a.empty()) {
        if (!parseNumber(b, last) || last == 0 || size == 0) return 2;
        start = last >= size ? 0 : size - last;
        length = size - start;
        return 1;
    }
    if (!parseNumber(a, first) || first >= size) return 2;
    if (b.empty()) {
        last = size - 1;
    } else {
        if (!parseNumber(b, last) || last < first) return 2;
        if (last >= size) last = size - 1;
    }
    start = first;
    length = last - first + 1;
    return 1;
}

} // namespace

bool CentralSim::Impl::handleBucket(Call& call, Reply& reply) {
    if (opt.bucketRoot.empty() || !startsWith(call.path, kBucketPrefix)) return false;
    const std::string rel = call.path.substr(1);   // "corvelware_update/..."
    const std::string range = call.req.get_header_value("Range");
    if (!range.empty()) call.decoded["range"] = range;
    // The library would apply the range to the reply a second time.
    const_cast<httplib::Request&>(call.req).ranges.clear();

    reply.raw = true;
    reply.contentType = "application/octet-stream";
    if (call.method != "GET" && call.method != "HEAD") {
        reply.status = 405;
        reply.headers.push_back({"Allow", "GET, HEAD"});
        return true;
    }
    bool unsafe = rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos;
    for (const std::string& seg : split(rel, '/'))
        if (seg == "..") unsafe = true;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::path(opt.bucketRoot), ec);
    const fs::path target = fs::weakly_canonical(root / rel, ec);
    if (!unsafe) {
        const std::string r = root.string() + "/", t = target.string();
        if (ec || t.compare(0, r.size(), r) != 0) unsafe = true;
    }
    if (unsafe) {
        reply.status = 403;
        return true;
    }
    if (!fs::is_regular_file(target, ec)) {
        reply.status = 404;
        return true;
    }
    std::string bytes;
    if (!readWholeFile(target.string(), &bytes)) {
        reply.status = 500;
        return true;
    }
    uint64_t start = 0, length = 0;
    switch (byteRange(range, bytes.size(), start, length)) {
    case 0:
        reply.status = 200;
        reply.body = std::move(bytes);
        break;
    case 1:
        reply.status = 206;
        reply.headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                      std::to_string(start + length - 1) + "/" +
                                                      std::to_string(bytes.size())});
        reply.body = bytes.substr(start, length);
        break;
    default:
        reply.status = 416;
        reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(bytes.size())});
        break;
    }
    reply.headers.push_back({"Accept-Ranges", "bytes"});
    reply.dropAfterBytes = call.dropAfterBytes;
    return true;
}

} // namespace cv_central_sim
