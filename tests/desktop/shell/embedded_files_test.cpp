#include "desktop/shell/embedded_files.hpp"

#include "desktop/shell/script_hashes.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace qm::desktop::shell {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The folder the program's table was generated from, read back: path -> content.
std::map<std::string, std::string> interface_folder() {
  std::map<std::string, std::string> files;
  const fs::path dir = QM_INTERFACE_DIR;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (item.is_regular_file()) {
      files["/" + item.path().lexically_relative(dir).generic_string()] = file_bytes(item.path());
    }
  }
  return files;
}

TEST(InterfaceFiles, EveryBuiltFileDecodesToItsContent) {
  const EmbeddedFiles table(interface_files());
  const auto folder = interface_folder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(folder.contains("/index.html"));
  ASSERT_EQ(table.list_files().size(), folder.size());
  for (const auto& [path, content] : folder) {
    const auto found = table.find_file(path);
    ASSERT_TRUE(found) << path;
    EXPECT_EQ(*found, content) << path;
  }
  EXPECT_TRUE(std::is_sorted(table.list_files().begin(), table.list_files().end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
}

TEST(InterfaceFiles, ExactPathsOnly) {
  const EmbeddedFiles table(interface_files());
  for (std::string_view path : {"/", "", "index.html", "/INDEX.HTML", "/Index.html", "/index.html/",
                                "/index.html?x=1", "//index.html", "/./index.html", "/assets", "/assets/",
                                "/no-such-file.js"}) {
    EXPECT_FALSE(table.find_file(path)) << testing::PrintToString(path);
  }
}

// Every file the page names (src and href attributes) is in the table under
// that very path: an absolute one, so that the page finds its files from any
// route address ("quillmesh://localhost/some/route").
TEST(InterfaceFiles, ThePageNamesItsFilesByAbsolutePaths) {
  const EmbeddedFiles table(interface_files());
  const auto page = table.find_file("/index.html");
  ASSERT_TRUE(page);
  const std::regex reference(R"re(\s(?:src|href)\s*=\s*"([^"]*)")re", std::regex::icase);
  std::size_t count = 0;
  for (std::sregex_iterator it(page->begin(), page->end(), reference), end; it != end; ++it, ++count) {
    const std::string path = (*it)[1];
    EXPECT_TRUE(path.starts_with("/") && !path.starts_with("//")) << path;
    EXPECT_TRUE(table.find_file(path)) << path;
  }
  EXPECT_GE(count, 2u);  // at least a script and a stylesheet
}

TEST(InterfaceFiles, HashSourcesAreThoseOfTheBuiltScripts) {
  const EmbeddedFiles table(interface_files());
  const auto folder = interface_folder();
  std::vector<std::string> global;
  for (const auto& [path, content] : folder) {  // path order
    if (path.ends_with(".js") || path.ends_with(".mjs")) global.push_back(script_hash_source(content));
  }
  for (const auto& [path, content] : folder) {
    std::vector<std::string> expected = global;
    if (path.ends_with(".html")) {
      for (auto script : inline_scripts(content)) expected.push_back(script_hash_source(script));
    }
    const auto sources = table.csp_sources_for(path);
    EXPECT_EQ(std::vector<std::string>(sources.begin(), sources.end()), expected) << path;
  }
  const auto unknown = table.csp_sources_for("/not-a-page.html");
  EXPECT_EQ(std::vector<std::string>(unknown.begin(), unknown.end()), global);
}

std::string compress(const std::string& content) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, content.size(),
                                    reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Larger than a few decoding steps, and not too compressible.
std::string sample_text() {
  std::string text;
  for (int i = 0; text.size() < 60000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the sample\n";
  return text;
}

TEST(BrotliDecode, WholeStreamsOnly) {
  const std::string text = sample_text();
  const std::string stream = compress(text);
  ASSERT_GT(stream.size(), 100u);
  EXPECT_EQ(brotli_decode(stream), text);
  EXPECT_EQ(brotli_decode(compress("")), "");
  EXPECT_FALSE(brotli_decode(stream.substr(0, stream.size() - 1)));  // cut short by one byte
  EXPECT_FALSE(brotli_decode(stream.substr(0, stream.size() / 2)));
  EXPECT_FALSE(brotli_decode(""));
  EXPECT_FALSE(brotli_decode(stream + "x"));  // bytes after the end
  std::string corrupt = stream;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x5a);
  const auto decoded = brotli_decode(corrupt);
  EXPECT_TRUE(!decoded || *decoded != text);
}

TEST(EmbeddedFiles, ACutStreamIsNoFile) {
  const std::string page = "<html>stand-in</html>";
  const std::string whole = compress(page);
  const std::string cut = whole.substr(0, whole.size() - 2);
  const EmbeddedFile files[] = {{"/a.html", whole}, {"/b.html", cut}};
  const EmbeddedFiles table(EmbeddedTable{files, {}, {}});
  EXPECT_EQ(table.find_file("/a.html"), page);
  EXPECT_FALSE(table.find_file("/b.html"));
}

TEST(ScriptHashSource, IsTheBase64OfTheSha256InQuotes) {
  // SHA-256 of the empty text and of "alert(1);", in standard base64.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash_source("alert(1);").size(), 53u);
}

struct ScriptsCase {
  std::string html;
  std::vector<std::string> scripts;
};

TEST(InlineScripts, InDocumentOrder) {
  const ScriptsCase cases[] = {
      ScriptsCase{"<script>a()</script><p>x</p><script type=\"module\">b()</script>", {"a()", "b()"}},
      ScriptsCase{"<script src=\"/x.js\"></script>", {}},  // no content, no hash
      ScriptsCase{"<SCRIPT>up()</SCRIPT >", {"up()"}},
      ScriptsCase{"<script>\n  spaced();\n</script>", {"\n  spaced();\n"}},  // byte for byte
      ScriptsCase{"<!-- <script>hidden()</script> --><script>shown()</script>", {"shown()"}},
      ScriptsCase{"<scripts>not()</scripts><script>yes()</script>", {"yes()"}},
      ScriptsCase{"<script>let s = '</scripts>';</script>", {"let s = '</scripts>';"}},
      ScriptsCase{"<script>unclosed()", {}},
      ScriptsCase{"<p>no scripts</p>", {}},
  };
  for (const auto& c : cases) {
    const auto found = inline_scripts(c.html);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.scripts) << c.html;
  }
}

}  // namespace
}  // namespace qm::desktop::shell
