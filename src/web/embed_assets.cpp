// Build-time generator: turns the page's files into one C++ source of byte
// arrays, so the daemon serves its web page without any file at run time.
//
//   vizo-embed-assets OUT.cpp BUDGET_BYTES DIR NAME...
//
// Each NAME is a file in DIR. References from one asset to another
// ("./x.js" in a module, "/ui/x" in the page) get "?v=<version>" appended,
// where the version is a hash of the referenced asset's final bytes; an
// asset's own version therefore changes whenever anything it loads changes,
// and a browser may keep a versioned URL forever. A cycle of references is
// an error. Each asset also gets a gzip copy (kept only when smaller).
//
// The output is byte-for-byte the same for the same inputs.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct File {
  std::string name;
  std::string text;  // after rewriting
  std::string version;
  std::string gzip;
  bool done = false;
  bool visiting = false;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "vizo-embed-assets: %s\n", msg.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hexHash(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) die("sha256");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 8; i++) {  // 64 bits tell versions apart well enough
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string gzipOf(const std::string& data) {
  z_stream z{};
  // 15 window bits + 16: the gzip wrapper of RFC 1952, with a zero mtime.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string contentType(const std::string& name) {
  if (endsWith(name, ".html")) return "text/html; charset=utf-8";
  if (endsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (endsWith(name, ".css")) return "text/css; charset=utf-8";
  if (endsWith(name, ".svg")) return "image/svg+xml";
  die("no content type for " + name);
}

class Embedder {
 public:
  explicit Embedder(std::map<std::string, File> files) : files_(std::move(files)) {}

  void resolve(File& f) {
    if (f.done) return;
    if (f.visiting) die("reference cycle through " + f.name);
    f.visiting = true;
    f.text = rewrite(f);
    f.version = hexHash(f.text);
    std::string z = gzipOf(f.text);
    if (z.size() < f.text.size()) f.gzip = std::move(z);
    f.visiting = false;
    f.done = true;
  }

  std::map<std::string, File>& files() { return files_; }

 private:
  // Quoted references only: './name' or "./name" in modules, "/ui/name" in
  // the page and stylesheet. Anything else is left alone.
  std::string rewrite(File& f) {
    const bool module = endsWith(f.name, ".js");
    const std::string lead = module ? "./" : "/ui/";
    std::string out;
    const std::string& in = f.text;
    size_t i = 0;
    while (i < in.size()) {
      const char q = in[i];
      if ((q == '\'' || q == '"') && in.compare(i + 1, lead.size(), lead) == 0) {
        size_t end = in.find(q, i + 1);
        if (end != std::string::npos) {
          std::string target = in.substr(i + 1 + lead.size(), end - i - 1 - lead.size());
          auto it = files_.find(target);
          if (it == files_.end()) die(f.name + " refers to unknown asset " + target);
          resolve(it->second);
          out += q;
          out += lead + target + "?v=" + it->second.version;
          out += q;
          i = end + 1;
          continue;
        }
      }
      out += in[i++];
    }
    return out;
  }

  std::map<std::string, File> files_;
};

void writeBytes(std::ostream& o, const std::string& id, const std::string& data) {
  o << "const unsigned char " << id << "[] = {";
  for (size_t i = 0; i < data.size(); i++) {
    if (i % 20 == 0) o << "\n";
    o << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ",";
  }
  o << "0};\n";  // never empty, and a NUL after text for debuggers
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) die("usage: vizo-embed-assets OUT.cpp BUDGET_BYTES DIR NAME...");
  const std::string out_path = argv[1];
  const size_t budget = std::stoul(argv[2]);
  const std::string dir = argv[3];

  std::map<std::string, File> files;
  for (int i = 4; i < argc; i++) {
    File f;
    f.name = argv[i];
    f.text = readFile(dir + "/" + f.name);
    files.emplace(f.name, std::move(f));
  }
  Embedder e(std::move(files));
  size_t total = 0;
  for (auto& [name, f] : e.files()) {
    e.resolve(f);
    total += f.text.size();
  }
  if (total > budget) {
    die("assets hold " + std::to_string(total) + " bytes, over the budget of " +
        std::to_string(budget));
  }

  std::ostringstream o;
  o << "// Generated by vizo-embed-assets at build time; do not edit.\n"
    << "#include \"web/assets.h\"\n\nnamespace vizo::web::detail {\nnamespace {\n";
  int n = 0;
  for (auto& [name, f] : e.files()) {
    writeBytes(o, "kBody" + std::to_string(n), f.text);
    writeBytes(o, "kGzip" + std::to_string(n), f.gzip);
    n++;
  }
  o << "}  // namespace\n\nextern const Asset kAssets[] = {\n";
  n = 0;
  for (auto& [name, f] : e.files()) {
    const std::string id = std::to_string(n++);
    o << "    {\"" << name << "\", \"" << contentType(name) << "\", \"" << f.version << "\",\n"
      << "     {reinterpret_cast<const char*>(kBody" << id << "), " << f.text.size() << "},\n"
      << "     {reinterpret_cast<const char*>(kGzip" << id << "), " << f.gzip.size() << "}},\n";
  }
  o << "};\nextern const size_t kAssetCount = " << n << ";\n\n}  // namespace vizo::web::detail\n";

  // Written only when changed, so a rebuild of the generator alone does not
  // recompile the (large) output.
  std::ifstream old(out_path, std::ios::binary);
  std::ostringstream old_text;
  if (old) old_text << old.rdbuf();
  if (!old || old_text.str() != o.str()) {
    std::ofstream w(out_path, std::ios::binary | std::ios::trunc);
    w << o.str();
    if (!w) die("cannot write " + out_path);
  }
  return 0;
}
