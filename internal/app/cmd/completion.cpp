// Shell completion scripts generated from the command tree.
#include <functional>

#include "internal/app/cmd/command.h"

namespace vellicor::cmd {

namespace {

// Walks the tree depth first, calling fn on a command before its children; a hidden command is
// skipped along with its whole subtree. Each child's key is the parent's key plus "/" and the
// child's name, so starting from "root" the keys run "root", "root/completion",
// "root/completion/bash".
void forEachCommand(const Command& c, const std::string& key,
                    const std::function<void(const Command&, const std::string&)>& fn) {
  fn(c, key);
  for (const auto& child : c.Commands())
    if (!child->Hidden) forEachCommand(*child, key + "/" + child->Name(), fn);
}

// Flags as the shells see them, help included (and version on the root).
std::vector<Flag> completionFlags(const Command& c) {
  std::vector<Flag> out;
  // The command's flags are copied so that the help and version entries added below never touch
  // the command itself.
  for (const Flag* f : c.EffectiveFlags()) out.push_back(*f);
  static bool unused = false;
  out.push_back(Flag{"help", 'h', "help for " + c.Name(), "false", &unused, false});
  // Only the root, a command with no parent, offers --version, and only when its Version is set.
  if (!c.Parent() && c.Version) out.push_back(Flag{"version", 'v', "version for " + c.Name(), "false", &unused, false});
  return out;
}

std::string bashScript(const Command& root) {
  const std::string fn = "_" + root.Name();
  std::string commands, flags, valued;
  forEachCommand(root, "root", [&](const Command& c, const std::string& key) {
    std::string names;
    for (const auto& child : c.Commands())
      if (!child->Hidden) names += (names.empty() ? "" : " ") + child->Name();
    // The valued list starts and ends with a space so that the script's *" $w "* test matches
    // whole words only, e.g. " --str -s --port -p ".
    std::string all, withValue = " ";
    for (const auto& f : completionFlags(c)) {
      std::string forms = "--" + f.Name + (f.Shorthand ? std::string(" -") + f.Shorthand : "");
      all += (all.empty() ? "" : " ") + forms;
      // A bool flag takes no separate value word, so the script must not skip the word after it.
      if (!f.IsBool()) withValue += forms + " ";
    }
    commands += "        [" + key + "]=\"" + names + "\"\n";
    flags += "        [" + key + "]=\"" + all + "\"\n";
    valued += "        [" + key + "]=\"" + withValue + "\"\n";
  });
  // The script follows the words before the cursor through the commands table to find the command
  // path, passing over "--name=value" and skipping the word after a valued flag. If a value is
  // pending it completes file names, a word starting with "-" completes flags, and any other word
  // completes subcommands.
  return "# bash completion for " + root.Name() + "\n" + fn +
         "() {\n"
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=root i w skip=0\n"
         "    local -A commands=(\n" +
         commands +
         "    )\n"
         "    local -A flags=(\n" +
         flags +
         "    )\n"
         "    local -A valued=(\n" +
         valued +
         "    )\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        w=\"${COMP_WORDS[i]}\"\n"
         "        if ((skip)); then skip=0; continue; fi\n"
         "        case \"$w\" in\n"
         "            --*=*) ;;\n"
         "            -*) [[ \"${valued[$path]}\" == *\" $w \"* ]] && skip=1 ;;\n"
         "            *) [[ \" ${commands[$path]} \" == *\" $w \"* ]] && path=\"$path/$w\" ;;\n"
         "        esac\n"
         "    done\n"
         "    if ((skip)); then\n"
         "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "    elif [[ \"$cur\" == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"${flags[$path]}\" -- \"$cur\"))\n"
         "    else\n"
         "        COMPREPLY=($(compgen -W \"${commands[$path]}\" -- \"$cur\"))\n"
         "    fi\n"
         "}\n"
         "complete -o default -F " +
         fn + " " + root.Name() + "\n";
}

std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

std::string fishScript(const Command& root) {
  const std::string prog = root.Name();
  // The -f line turns file completion off for the whole program; valued flags turn it back on with
  // -F.
  std::string out = "# fish completion for " + prog + "\ncomplete -c " + prog + " -f\n";
  forEachCommand(root, "", [&](const Command& c, const std::string& key) {
    // The words that lead to this command, without the root.
    const std::string path = key.empty() ? "" : key.substr(1);
    // At the root, the condition is that no subcommand has been typed yet. Below it, only the last
    // path word is tested, so key "/completion/bash" gives "__fish_seen_subcommand_from bash".
    const std::string here =
        path.empty() ? "__fish_use_subcommand" : "__fish_seen_subcommand_from " + path.substr(path.rfind('/') + 1);
    for (const auto& child : c.Commands())
      if (!child->Hidden)
        out += "complete -c " + prog + " -n " + fishQuote(here) + " -a " + child->Name() + " -d " +
               fishQuote(child->Short) + "\n";
    for (const auto& f : completionFlags(c)) {
      if (f.Persistent && c.Parent()) continue;  // given once, without a condition, below the root
      std::string cond = f.Persistent ? "" : " -n " + fishQuote(here);
      // A valued flag gets -r, meaning it needs an argument, and -F, which completes file names
      // for that argument.
      out += "complete -c " + prog + cond + " -l " + f.Name + (f.Shorthand ? std::string(" -s ") + f.Shorthand : "") +
             (f.IsBool() ? "" : " -r -F") + " -d " + fishQuote(f.Usage) + "\n";
    }
  });
  return out;
}

}  // namespace

std::unique_ptr<Command> newCompletionCommand(Command& root) {
  auto completion =
      std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  struct Shell {
    const char* name;
    std::function<std::string(const Command&)> script;
  };
  const Shell shells[] = {
      {"bash", bashScript},
      {"zsh",
       [](const Command& r) {
         return "#compdef " + r.Name() + "\nautoload -U +X bashcompinit && bashcompinit\n" + bashScript(r);
       }},
      {"fish", fishScript},
  };
  for (const auto& shell : shells) {
    auto c = std::make_unique<Command>(shell.name, std::string("Generate the autocompletion script for ") + shell.name);
    c->MaxArgs = 0;
    // root is captured by reference, so it must outlive the returned command. The script function
    // is copied because the shells array ends with this call.
    c->RunE = [&root, script = shell.script](Command& self, const std::vector<std::string>&) -> support::Error {
      auto text = script(root);
      if (auto r = self.Out().Write(text); !r) return r.error();
      return {};
    };
    completion->AddCommand(std::move(c));
  }
  return completion;
}

}  // namespace vellicor::cmd
