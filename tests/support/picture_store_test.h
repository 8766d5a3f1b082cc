// A fixture for the tests of received pictures: each test gets a fresh frame store that
// posts to `q`, and the codec.
#pragma once

#include <gtest/gtest.h>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/messages.h"

namespace gmtest {

class PictureStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        q = gm_msgq_create();
        gm_frames_init();
        gm_frames_set_window(q);
        ASSERT_EQ(gm_jpeg_init(), 1);
    }
    void TearDown() override {
        gm_jpeg_free();
        gm_frames_free();
        gm_msgq_destroy(q);
    }
    gm_msgq* q = nullptr;
};

}  // namespace gmtest
