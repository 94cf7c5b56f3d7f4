// Builds an image on the Docker engine from a packed build context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/pkg/container/docker_build.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_images.h"
#include "engine/pkg/container/docker_pull.h"
#include "engine/pkg/container/docker_testing.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::container {
namespace {

using testing::CapturingContext;
using testfixtures::LogRecorder;
using testfixtures::TempDir;

// Needs a running engine. Packs a context whose Dockerfile sits under ci/, builds it through the
// client, checks that the image exists, removes it, and then checks that a failing RUN step
// surfaces as an error.
TEST(BuildContext, BuildsAnImageThatCanBeRemoved) {
  VELLICOR_NEED_DOCKER();
  TempDir dir("build-image");
  // The tag carries the process id, so test processes running side by side build and remove
  // different images.
  std::string tag = "vellicor-test/built:" + std::to_string(::getpid());
  dir.Write("ci/Dockerfile", std::string("FROM ") + testfixtures::kBusyboxImage +
                                 "\nCOPY hello.txt /\nLABEL run=" + std::to_string(::getpid()) + "\n");
  dir.Write("hello.txt", "hi");
  auto capture = std::make_shared<LogRecorder>();
  auto ctx = CapturingContext(capture);
  auto tar = createBuildContext(ctx, dir.path().string(), "ci/Dockerfile");
  ASSERT_TRUE(tar);
  auto cli = GetDockerClient(ctx);
  ASSERT_TRUE(cli);
  // The Dockerfile option names the same relative path given to createBuildContext, which is where
  // the tar holds the file.
  auto stream = (*cli)->ImageBuild(ctx, **tar, {.Tags = {tag}, .Dockerfile = "ci/Dockerfile"});
  ASSERT_TRUE(stream) << stream.error().Message();
  // An empty error means the progress stream ended without a reported failure; its lines go to the
  // recording logger checked next.
  ASSERT_FALSE(logDockerResponse(common::Logger(ctx), stream->get(), false));
  // The Dockerfile has three instructions (FROM, COPY, LABEL), so COPY is logged as step 2 of 3.
  EXPECT_TRUE(capture->Contains("Step 2/3 : COPY hello.txt /"));

  // value_or(false) counts a failed lookup as absent here, and value_or(true) counts it as present
  // below, so a lookup error fails either check.
  EXPECT_TRUE(ImageExistsLocally(ctx, tag, "").value_or(false));
  auto removed = RemoveImage(ctx, tag, false, true);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(ImageExistsLocally(ctx, tag, "").value_or(true));

  // A failing build step arrives inside the stream.
  dir.Write("ci/Dockerfile", std::string("FROM ") + testfixtures::kBusyboxImage + "\nRUN exit 7\n");
  auto failing = createBuildContext(ctx, dir.path().string(), "ci/Dockerfile");
  ASSERT_TRUE(failing);
  // The request itself succeeds; the failure of "RUN exit 7" only arrives as a message inside the
  // progress stream.
  auto s2 = (*cli)->ImageBuild(ctx, **failing, {.Dockerfile = "ci/Dockerfile", .ForceRemove = true});
  ASSERT_TRUE(s2);
  auto err = logDockerResponse(common::Logger(ctx), s2->get(), false);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("returned a non-zero code: 7"));
}

}  // namespace
}  // namespace vellicor::container
