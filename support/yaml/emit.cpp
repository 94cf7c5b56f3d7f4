// Writing node trees as YAML text with libyaml's emitter.
#include <yaml.h>

#include <unordered_set>

#include "support/yaml/yaml.h"

namespace vellicor::support::yaml {

namespace {

// This bounds Node::Depth before emitting, because node() recurses once per nesting level on the
// native stack.
constexpr uint32_t kMaxEmitDepth = 10000;

std::string longTag(const std::string& tag) {
  // libyaml takes full tag URIs, so "!!int" becomes "tag:yaml.org,2002:int". Local tags such as
  // "!x" pass through unchanged.
  if (tag.starts_with("!!")) return "tag:yaml.org,2002:" + tag.substr(2);
  return tag;
}

yaml_char_t* chars(const std::string& s) {
  // An empty string becomes a null pointer, which the event initializers read as no anchor or no
  // tag.
  return s.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str()));
}

class Writer {
 public:
  explicit Writer(const EmitOptions& opts) {
    // An emitter that could not have its buffers stays unused (ok_).
    ok_ = yaml_emitter_initialize(&em_) != 0;
    // Output goes to the write callback, which appends to out_. Unicode output keeps non-ASCII
    // text unescaped, and a width of -1 lifts the line-length limit so long scalars are not
    // folded.
    yaml_emitter_set_output(&em_, &Writer::write, this);
    yaml_emitter_set_unicode(&em_, 1);
    yaml_emitter_set_indent(&em_, opts.indent);
    yaml_emitter_set_width(&em_, -1);
  }
  ~Writer() { yaml_emitter_delete(&em_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<std::string> Run(const Node& root) {
    if (!ok_) return Fail(Error::New("yaml: emit: out of memory"));
    yaml_event_t ev;
    // Events go in the order stream start, document start, content, document end, stream end. The
    // 1 passed to document start and end makes both markers implicit, so neither "---" nor "..."
    // is written.
    if (!emit(yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING), ev)) return Fail(err());
    if (!emit(yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1), ev)) return Fail(err());
    // A document is unwrapped to its content. A document that still resolves to a document,
    // because it has no child, is written as null.
    const Node& content = root.kind() == Kind::Document ? root.Resolve() : root;
    if (Error e = node(content.kind() == Kind::Document ? Node::Null() : content)) return Fail(e);
    if (!emit(yaml_document_end_event_initialize(&ev, 1), ev)) return Fail(err());
    if (!emit(yaml_stream_end_event_initialize(&ev), ev)) return Fail(err());
    if (!yaml_emitter_flush(&em_)) return Fail(err());
    return std::move(out_);
  }

 private:
  // No exception may cross libyaml: a failed write fails the emitter.
  static int write(void* self, unsigned char* buffer, size_t size) {
    try {
      static_cast<Writer*>(self)->out_.append(reinterpret_cast<const char*>(buffer), size);
      return 1;
    } catch (...) {
      // Returning 0 makes libyaml fail the emit, and short_ lets err() report the failure as out
      // of memory.
      static_cast<Writer*>(self)->short_ = true;
      return 0;
    }
  }

  // Emits the event that `made` says was made (an event that could not
  // have its memory is not there to emit).
  bool emit(int made, yaml_event_t& ev) {
    // A zero `made` means the initializer could not allocate. The event is then not emitted, and
    // err() reports out of memory.
    if (!made) short_ = true;
    return made && yaml_emitter_emit(&em_, &ev) != 0;
  }

  Error err() const {
    if (short_ || em_.error == YAML_MEMORY_ERROR) return Error::New("yaml: emit: out of memory");
    return Error::New(std::string("yaml: emit: ") + (em_.problem ? em_.problem : "unknown error"));
  }

  Error node(const Node& n) {
    yaml_event_t ev;
    std::string anchor = n.Anchor();
    // Anchors are recorded as they are written. An alias is emitted as an alias only when its
    // anchor has already appeared in this output.
    if (!anchor.empty()) anchors_.insert(anchor);
    bool tagged = n.style() & TaggedStyle;
    switch (n.kind()) {
      case Kind::None: return Error::New("yaml: emit: a node without kind");
      case Kind::Document: return node(n.Resolve().kind() == Kind::Document ? Node::Null() : n.Resolve());
      case Kind::Alias:
        // Otherwise the alias is replaced by its target, written in full, or by null when it has
        // no target. This happens, for example, when emitting only a subtree that holds an alias
        // whose anchor lies outside it.
        if (anchors_.contains(n.Value())) {
          std::string name = n.Value();
          return emit(yaml_alias_event_initialize(&ev, chars(name)), ev) ? Error() : err();
        }
        // The anchor is not part of this output: write the node itself.
        return n.Children().empty() ? node(Node::Null()) : node(n.Children()[0]);
      case Kind::Scalar: {
        const std::string& v = n.Value();
        std::string tag = n.Tag().empty() ? std::string(StrTag) : n.Tag();
        // A scalar needs no tag when its plain text already resolves to that tag (plain implicit),
        // or when it is a string that may be quoted (quoted implicit). For example, "12" tagged
        // !!int is plain implicit, while "12" tagged !!str is only quoted implicit and comes out
        // double-quoted.
        int plainImplicit = !tagged && ResolvePlain(v) == tag;
        int quotedImplicit = !tagged && tag == StrTag;
        std::string lt = longTag(tag);
        yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
        Style s = n.style();
        if (s & DoubleQuotedStyle) style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        else if (s & SingleQuotedStyle) style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
        else if (s & LiteralStyle) style = YAML_LITERAL_SCALAR_STYLE;
        else if (s & FoldedStyle) style = YAML_FOLDED_SCALAR_STYLE;
        else if (quotedImplicit && !plainImplicit) style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        // With neither implicit flag, the long tag is written and an unset style becomes plain.
        // For example, "abc" tagged !!int comes out as !!int abc.
        if (!plainImplicit && !quotedImplicit) style = style == YAML_ANY_SCALAR_STYLE ? YAML_PLAIN_SCALAR_STYLE : style;
        int made =
            yaml_scalar_event_initialize(&ev, chars(anchor), (plainImplicit || quotedImplicit) ? nullptr : chars(lt),
                                         reinterpret_cast<yaml_char_t*>(const_cast<char*>(v.data())),
                                         static_cast<int>(v.size()), plainImplicit, quotedImplicit, style);
        return emit(made, ev) ? Error() : err();
      }
      case Kind::Sequence:
      case Kind::Mapping: {
        bool seq = n.kind() == Kind::Sequence;
        std::string lt = longTag(n.Tag());
        // Collections carry their tag only when TaggedStyle marks it as explicit. Otherwise no tag
        // is written, whatever the node's tag holds.
        int implicit = !tagged;
        bool flow = n.style() & FlowStyle;
        int made =
            seq ? yaml_sequence_start_event_initialize(&ev, chars(anchor), implicit ? nullptr : chars(lt), implicit,
                                                       flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE)
                : yaml_mapping_start_event_initialize(&ev, chars(anchor), implicit ? nullptr : chars(lt), implicit,
                                                      flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
        if (!emit(made, ev)) return err();
        for (const Node& c : n.Children())
          if (Error e = node(c)) return e;
        made = seq ? yaml_sequence_end_event_initialize(&ev) : yaml_mapping_end_event_initialize(&ev);
        return emit(made, ev) ? Error() : err();
      }
    }
    return {};
  }

  yaml_emitter_t em_;
  bool ok_ = false;
  bool short_ = false;  // memory ran short
  std::string out_;
  std::unordered_set<std::string> anchors_;
};

}  // namespace

Result<std::string> Emit(const Node& node, const EmitOptions& options) {
  // A node without kind, or a tree deeper than kMaxEmitDepth, is rejected before any emitter is
  // created.
  if (node.kind() == Kind::None) return Fail(Error::New("yaml: emit: a node without kind"));
  if (node.Depth() > kMaxEmitDepth) return Fail(Error::New("yaml: emit: the node nests too deep"));
  try {
    Writer w(options);
    return w.Run(node);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("yaml: emit: ") + e.what()));
  }
}

}  // namespace vellicor::support::yaml
