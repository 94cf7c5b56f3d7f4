/*
 * Checks that each context value has a default when absent, that a later WithDryrun overrides an
 * earlier one, and that derived contexts share the job error table while a nested container has
 * its own. Also checks that the logger and hook come back as stored.
 */
#include "engine/pkg/common/context_values.h"

#include <gtest/gtest.h>

#include "tests/fixtures/log_recorder.h"

namespace vellicor::common {
namespace {

TEST(ContextValues, Dryrun) {
  EXPECT_FALSE(Dryrun(Context()));
  Context on = WithDryrun(Context(), true);
  Context off = WithDryrun(on, false);
  EXPECT_TRUE(Dryrun(on));
  EXPECT_FALSE(Dryrun(off));
}

TEST(ContextValues, JobErrorIsSharedByDerivedContexts) {
  EXPECT_FALSE(JobError(Context()));
  SetJobError(Context(), Error::New("ignored"));  // no table: nothing happens
  Context c1 = WithJobErrorContainer(Context());
  // Two derivations, a flag and a cancel, stand between c1 and c2, and the table is still shared.
  auto [c2, cancel] = support::WithCancel(WithDryrun(c1, true));
  Error e = Error::New("step failed");
  SetJobError(c2, e);
  EXPECT_TRUE(JobError(c1).SameAs(e));
  // A nested table (a composite action) is its own.
  Context inner = WithJobErrorContainer(c2);
  EXPECT_FALSE(JobError(inner));
  // Setting success under c1 clears the error that c2 sees too.
  SetJobError(c1, {});
  EXPECT_FALSE(JobError(c2));
  cancel();
}

TEST(ContextValues, LoggerAndHook) {
  // With no logger stored, Logger returns an entry on the process logger.
  EXPECT_EQ(Logger(Context()).logger(), support::log::StandardLogger());
  auto mine = std::make_shared<support::log::Logger>();
  Context c = WithLogger(Context(), mine->WithField("job", "j"));
  EXPECT_EQ(Logger(c).logger(), mine);
  EXPECT_EQ(Logger(c).data().count("job"), 1u);
  EXPECT_EQ(LoggerHook(c), nullptr);
  auto hook = std::make_shared<testfixtures::LogRecorder>();
  EXPECT_EQ(LoggerHook(WithLoggerHook(c, hook)), hook);
}

}  // namespace
}  // namespace vellicor::common
