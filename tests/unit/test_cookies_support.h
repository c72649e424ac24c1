// A fresh cookie jar and quiet-but-not-silent log settings for each test;
// the settings are restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include "cookies.h"
#include "options.h"

class CookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.verbose = 1;
    opt.quiet = false;
    opt.debug = false;
    opt.keepsessioncookies = false;
    jar = cookie_jar_new();
  }
  void TearDown() override {
    cookie_jar_delete(jar);
    opt = saved_;
  }
  // Starts again with an empty jar.
  void renew_jar() {
    cookie_jar_delete(jar);
    jar = cookie_jar_new();
  }
  cookie_jar *jar = nullptr;

 private:
  options saved_;
};
