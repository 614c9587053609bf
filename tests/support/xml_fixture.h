// A fresh workspace and document subsystem for each test; any failure
// injection a test left switched on is switched off before the documents
// are freed.
#pragma once

#include <gtest/gtest.h>

#include "runtime/core/sized_block.h"
#include "runtime/core/workspace.h"
#include "runtime/xml/document.h"

class XmlFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ws_init();
        xml_init();
    }
    void TearDown() override {
        heap_fail_off();
        xml_free_all();
    }
};
