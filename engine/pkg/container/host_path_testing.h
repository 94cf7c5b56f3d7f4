// A folder tree with links of every kind, for the tests of how binds are
// resolved and judged. Each tree belongs to one test thread.
#pragma once

#include <filesystem>
#include <string>

#include "tests/fixtures/temp_dir.h"

namespace vellicor::container {

// A shared folder with links of every kind, beside a folder outside it.
struct LinkTree {
  testfixtures::TempDir tmp{"host_path"};
  std::string root = std::filesystem::canonical(tmp.path()).string();  // the temporary folder may sit below a link
  std::string share = root + "/share", outside = root + "/outside";
  LinkTree() {
    tmp.Write("share/real/f", "f");
    tmp.Write("outside/secret", "s");
    auto link = [&](const std::string& at, const std::string& to) {
      std::filesystem::create_symlink(to, share + "/" + at);
    };
    link("in", "real");
    link("inabs", share + "/real");
    link("esc", outside);
    link("up", "../outside");
    link("dangling", outside + "/new");
    link("chain1", "chain2");
    link("chain2", "./real/");
    link("loop1", "loop2");
    link("loop2", "loop1");
    link("file", "real/f");
    link("dotdot", "real/..");
    link("root", "/");
    link("real/back", "../esc");
    tmp.Write("share/real/c.json", "{}");
    link("data.json", "real/c.json");
    link("f.json", "real/f");
    link("leak.json", outside + "/secret");
    link("sub", outside);
    std::filesystem::create_symlink(share, root + "/linked");  // the share under a second name
  }
};

}  // namespace vellicor::container
