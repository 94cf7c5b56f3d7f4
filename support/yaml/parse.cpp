// Reading YAML text into node trees with libyaml's event parser. The tree
// is built with an explicit stack, so deep input costs memory, not native
// stack, and nesting beyond the limit is an error.
#include <yaml.h>

#include <cstring>
#include <unordered_map>

#include "support/yaml/internal.h"
#include "support/yaml/yaml.h"

namespace vellicor::support::yaml {

namespace {

// This reverses the emitter's long tags, so "tag:yaml.org,2002:str" becomes "!!str". A null tag
// gives an empty string.
std::string shortTag(const yaml_char_t* tag) {
  if (!tag) return {};
  std::string_view t(reinterpret_cast<const char*>(tag));
  constexpr std::string_view prefix = "tag:yaml.org,2002:";
  if (t.starts_with(prefix)) return "!!" + std::string(t.substr(prefix.size()));
  return std::string(t);
}

std::string text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Line and column (1-based) of a byte offset.
std::pair<int, int> positionOf(std::string_view input, size_t offset) {
  offset = std::min(offset, input.size());
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (input[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return {line, static_cast<int>(offset - lineStart) + 1};
}

class Builder {
 public:
  Builder(std::string_view input, const ParseOptions& opts) : input_(input), opts_(opts) {
    // A parser that could not have its buffers is left in its error state
    // (YAML_MEMORY_ERROR), which Next reports.
    (void)yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The next document; a zero node at the end of the stream.
  Result<Node> Next() {
    if (done_) return Node();
    // Anchors and written_ are reset for each document, so an alias cannot name a node of an
    // earlier document, and the alias budget counts only this document's nodes.
    stack_.clear();
    anchors_.clear();
    written_ = 0;
    for (;;) {
      yaml_event_t ev;
      // A parser in its error state gives no event at all, again and again.
      if (!yaml_parser_parse(&parser_, &ev) || parser_.error != YAML_NO_ERROR) return Fail(parserError());
      Result<Node> r = handle(ev);
      yaml_event_delete(&ev);
      if (!r) return r;
      // handle gives the zero node for events that only open a frame or append a child. A non-zero
      // result is a finished document.
      if (!r->IsZero()) return r;
      if (done_) return Node();
    }
  }

 private:
  struct Frame {
    Kind kind;
    std::string tag;
    Style style;
    std::string anchor;
    int line;
    int column;
    std::vector<Node> children;
  };

  // Turns one libyaml event into work on the stack. Start events push a Frame, and end events pop
  // it into a node that add() appends to the new top. Document end returns the finished document,
  // whose frame was pushed first and so lies under every collection frame.
  Result<Node> handle(const yaml_event_t& ev) {
    int line = static_cast<int>(ev.start_mark.line) + 1;
    int column = static_cast<int>(ev.start_mark.column) + 1;
    switch (ev.type) {
      case YAML_STREAM_END_EVENT: done_ = true; return Node();
      case YAML_DOCUMENT_START_EVENT:
        stack_.push_back(Frame{Kind::Document, {}, 0, {}, line, column, {}});
        return Node();
      case YAML_DOCUMENT_END_EVENT: {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Node doc = detail::NodeAccess::Make(Kind::Document, {}, {}, 0, {}, f.line, f.column, std::move(f.children));
        // The fully expanded size may exceed the written size only up to the budget plus the ratio
        // times the nodes added. For example, with aliasBudget 100 and aliasRatio 10, 50 added
        // nodes allow an expanded size of 600.
        uint64_t allowed = opts_.aliasBudget + opts_.aliasRatio * written_;
        if (doc.ExpandedSize() > allowed)
          return Fail(ErrorAt(opts_.file, f.line, f.column, "document contains excessive aliasing"));
        return doc;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The check runs before the push, so stack_.size() counts the document frame plus the open
        // collections. For example, with maxDepth 2, a third nested collection finds 3 frames, 3 >
        // 2, and fails.
        if (stack_.size() > opts_.maxDepth)
          return Fail(ErrorAt(opts_.file, line, column,
                              "document nests deeper than " + std::to_string(opts_.maxDepth) + " levels"));
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
        const yaml_char_t* anchor = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
        bool flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        std::string t = shortTag(tag);
        Style style = flow ? FlowStyle : 0;
        // A missing tag or the non-specific "!" is implicit and takes !!seq or !!map. Any other
        // tag is kept and marked TaggedStyle, so emitting writes it again.
        if (!t.empty() && t != "!") style |= TaggedStyle;
        if (t.empty() || t == "!") t = seq ? SeqTag : MapTag;
        stack_.push_back(
            Frame{seq ? Kind::Sequence : Kind::Mapping, std::move(t), style, text(anchor), line, column, {}});
        return Node();
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        return add(detail::NodeAccess::Make(f.kind, std::move(f.tag), {}, f.style, f.anchor, f.line, f.column,
                                            std::move(f.children)),
                   f.anchor);
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        std::string value(reinterpret_cast<const char*>(s.value), s.length);
        std::string t = shortTag(s.tag);
        Style style = 0;
        switch (s.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: style = SingleQuotedStyle; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: style = DoubleQuotedStyle; break;
          case YAML_LITERAL_SCALAR_STYLE: style = LiteralStyle; break;
          case YAML_FOLDED_SCALAR_STYLE: style = FoldedStyle; break;
          default: break;
        }
        // "!" forces a string, and an explicit tag is kept as given. An untagged scalar is !!str
        // if it is quoted or a block scalar, and otherwise is resolved from its text, so 42 gives
        // !!int but '42' gives !!str.
        if (t == "!") {
          t = StrTag;
        } else if (!t.empty()) {
          style |= TaggedStyle;
        } else {
          t = style ? std::string(StrTag) : std::string(ResolvePlain(value));
        }
        std::string a = text(s.anchor);
        return add(detail::NodeAccess::Make(Kind::Scalar, std::move(t), std::move(value), style, a, line, column, {}),
                   a);
      }
      case YAML_ALIAS_EVENT: {
        std::string name = text(ev.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end())
          return Fail(ErrorAt(opts_.file, line, column, "unknown anchor '" + name + "' referenced"));
        // The alias holds the anchored node as its only child, so Resolve, Depth and ExpandedSize
        // all see through it.
        Node alias = detail::NodeAccess::Make(Kind::Alias, {}, name, 0, {}, line, column, {it->second});
        // An alias adds its target's whole depth at its place. The +1 allows for the document
        // frame on the stack, matching the collection check above.
        if (alias.Depth() + stack_.size() > opts_.maxDepth + 1)
          return Fail(ErrorAt(opts_.file, line, column,
                              "document nests deeper than " + std::to_string(opts_.maxDepth) + " levels"));
        return add(std::move(alias), {});
      }
      default: return Node();
    }
  }

  // Appends a finished node to its parent; always gives the zero node.
  Result<Node> add(Node n, const std::string& anchor) {
    // Every node added counts, aliases included, and the total feeds the alias budget checked at
    // document end.
    ++written_;
    // A later anchor with the same name replaces the earlier one for the aliases that follow.
    if (!anchor.empty()) anchors_[anchor] = n;
    stack_.back().children.push_back(std::move(n));
    return Node();
  }

  Error parserError() const {
    std::string msg = parser_.problem ? parser_.problem : "unknown error";
    int line = 0, column = 0;
    switch (parser_.error) {
      case YAML_MEMORY_ERROR: msg = "out of memory"; break;
      case YAML_READER_ERROR: {
        // Reader errors carry a byte offset instead of a mark, so the position is recomputed from
        // the input. problem_value is appended when libyaml sets it.
        auto [l, c] = positionOf(input_, parser_.problem_offset);
        line = l;
        column = c;
        if (parser_.problem_value != -1) msg += " (#" + std::to_string(parser_.problem_value) + ")";
        break;
      }
      default:
        line = static_cast<int>(parser_.problem_mark.line) + 1;
        column = static_cast<int>(parser_.problem_mark.column) + 1;
        if (parser_.context) {
          msg += std::string(" (") + parser_.context + " at line " + std::to_string(parser_.context_mark.line + 1) +
                 ", column " + std::to_string(parser_.context_mark.column + 1) + ")";
        }
    }
    return ErrorAt(opts_.file, line, column, std::move(msg));
  }

  std::string_view input_;
  const ParseOptions& opts_;
  yaml_parser_t parser_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Node> anchors_;
  uint64_t written_ = 0;
  bool done_ = false;
};

}  // namespace

Result<Node> Parse(std::string_view text, const ParseOptions& options) {
  try {
    Builder b(text, options);
    auto doc = b.Next();
    if (!doc) return doc;
    // Text with no document at all, such as empty input, gives the EndOfInput error rather than a
    // null node.
    if (doc->IsZero()) return Fail(Error::New(EndOfInput, "EOF"));
    return doc;
  } catch (const std::exception& e) {
    // An exception raised while building the tree becomes an error without a line or column.
    return Fail(ErrorAt(options.file, 0, 0, e.what()));
  }
}

Result<std::vector<Node>> ParseAll(std::string_view text, const ParseOptions& options) {
  try {
    Builder b(text, options);
    std::vector<Node> docs;
    for (;;) {
      auto doc = b.Next();
      if (!doc) return Fail(doc.error());
      // Input with no document gives an empty list, not an error.
      if (doc->IsZero()) return docs;
      docs.push_back(std::move(*doc));
    }
  } catch (const std::exception& e) {
    return Fail(ErrorAt(options.file, 0, 0, e.what()));
  }
}

}  // namespace vellicor::support::yaml
