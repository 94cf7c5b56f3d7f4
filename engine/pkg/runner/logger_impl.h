// The formatters of job loggers: the masking formatter around any other,
// and the job line format. A formatter is called by its logger under the
// logger's lock; the masking formatter also locks its own cache, so one may
// serve several loggers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pkg/common/masks.h"
#include "engine/pkg/runner/run_context.h"
#include "support/log/log.h"
#include "support/mask/mask.h"

namespace vellicor::runner {

// Replaces every secret and every masked value by "***", in one pass of
// the job's masker (common::JobMasker), in the message and in the text fields of the entry
// (the fields as the hooks saw them stay as they were); an add-mask
// command line shows "***" for its value (common::HiddenAddMask).
class maskedFormatter final : public support::log::Formatter {
 public:
  maskedFormatter(std::shared_ptr<support::log::Formatter> inner, std::shared_ptr<common::JobMasker> masker)
      : Formatter(std::move(inner)), masker_(std::move(masker)) {}

  std::string Format(const support::log::Entry& entry) const override;
  void FormatLines(const support::log::Entry& entry, std::span<const std::string_view> messages,
                   std::string& out) const override;
  // The same run's values over another mask list (a composite action's).
  std::shared_ptr<maskedFormatter> WithMasks(MaskList* masks) const;
  // The masker as the run's values and the mask list stand now; none when
  // nothing is masked.
  std::shared_ptr<const support::mask::Masker> CurrentMasker() const { return masker_->Current(); }

  std::shared_ptr<support::log::Formatter> Formatter;

 private:
  // The entry's fields with their texts masked. The lines of one step share
  // one field map, so the last one masked is kept for the next entry.
  std::shared_ptr<const support::log::Fields> maskedFields(const support::log::Entry& entry,
                                                           const std::shared_ptr<const support::mask::Masker>& m,
                                                           uint64_t version) const;

  // Format without the shown form of add-mask lines.
  std::string masked(const support::log::Entry& entry) const;
  std::shared_ptr<const support::mask::Masker> forEntry(const support::log::Entry& entry,
                                                        std::shared_ptr<const support::log::Fields>* fields) const;
  static support::log::Entry maskedEntry(const support::log::Entry& entry,
                                         std::shared_ptr<const support::log::Fields> fields);

  const std::shared_ptr<common::JobMasker> masker_;
  mutable std::mutex mu_;
  struct FieldsCache {
    std::shared_ptr<const support::log::Fields> from, masked;
    std::shared_ptr<const support::mask::Masker> by;
    uint64_t version = 0;  // of the mask list, when masked
  };
  mutable FieldsCache fields_;  // guarded by mu_
};

// Whether to colour: CLICOLOR_FORCE set colours unless it is "0"; else
// CLICOLOR "0" turns colour off; else the terminal decides.
bool shouldColour(bool terminal);

// "[job] message" lines, coloured on a terminal. Whether to colour is
// decided when the formatter is made (shouldColour).
class jobLogFormatter final : public support::log::Formatter {
 public:
  jobLogFormatter(int color, bool logPrefixJobID, bool terminal)
      : color(color), logPrefixJobID(logPrefixJobID), colour_(shouldColour(terminal)) {}
  std::string Format(const support::log::Entry& entry) const override;
  void FormatLines(const support::log::Entry& entry, std::span<const std::string_view> messages,
                   std::string& out) const override;

  int color;
  bool logPrefixJobID;

 private:
  // What comes before the message on each of the entry's lines.
  void prefix(const support::log::Entry& entry, std::string& out) const;
  bool colour_;
};

// The next colour of the palette for a console job logger.
int nextJobColour();

}  // namespace vellicor::runner
