// The installation's folders as the built tree has them, and the OpenAPI
// description the server loads from there.
#include "install_paths.h"
#include "openapi_document.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>


namespace {

// Checks where the running program looks for its installation, and what loading the OpenAPI
// description from there gives. The loader returns either ok with the file's text in body, or an
// error with an empty body; the tests cover both outcomes.
TEST(InstallPathsTest, BuiltTreeIsThePrefixOfItsPrograms) {
  // The test programs live in BUILD/bin, as qiro-webapi does.
  EXPECT_EQ(host::InstallPrefix(), QIRO_BINARY_DIR);
  EXPECT_EQ(host::DefaultOpenApiFile(), std::string(QIRO_BINARY_DIR) + "/share/qiro-webapi/openapi.json");
}

TEST(OpenApiDocumentTest, LoadsTheBuiltTreesDescription) {
  const host::OpenApiDocument doc = host::LoadOpenApiDocument(host::DefaultOpenApiFile());
  ASSERT_TRUE(doc.ok) << doc.error;
  // Binary mode keeps the bytes as they are, so the built copy must equal the source exactly.
  std::ifstream source(std::string(QIRO_SOURCE_DIR) + "/docs/openapi.json", std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  EXPECT_EQ(doc.body, expected);
}

TEST(OpenApiDocumentTest, RefusesWhatIsNoDescriptionNamingTheFile) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* reason;
  };
  // The row without a file must stay first: later rows write to the same path, and nothing removes
  // it in between.
  const Case kCases[] = {
      {nullptr, "cannot be read"},
      {"{\"openapi\": ", "is not JSON"},
      {"[1, 2]", "has no \"openapi\" version"},
      {"{\"openapi\": 3.1}", "has no \"openapi\" version"},
  };
  char dir_template[] = "/tmp/qiro-openapi-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/openapi.json";
  for (const Case& c : kCases) {
    // Opening the stream empties the file, so no row sees the content of the one before.
    if (c.content != nullptr) std::ofstream(path, std::ios::binary) << c.content;
    const host::OpenApiDocument doc = host::LoadOpenApiDocument(path);
    EXPECT_FALSE(doc.ok) << c.reason;
    EXPECT_NE(doc.error.find(path), std::string::npos) << doc.error;
    EXPECT_NE(doc.error.find(c.reason), std::string::npos) << doc.error;
    EXPECT_TRUE(doc.body.empty());
  }
  // rmdir removes only an empty folder, so the file goes first.
  remove(path.c_str());
  rmdir(dir_template);
}

}  // namespace
