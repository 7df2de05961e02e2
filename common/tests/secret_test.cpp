#include "common/secret.h"

#include <gtest/gtest.h>

using common::Secret;
using common::SecretBytes;

TEST(Secret, CopiesAndMovesKeepTheirOwnBuffers) {
  Secret a("token-text");
  Secret b = a;
  EXPECT_EQ(b.view(), "token-text");
  EXPECT_NE(a.view().data(), b.view().data());
  Secret c = std::move(a);
  EXPECT_EQ(c.view(), "token-text");
  EXPECT_TRUE(a.empty());
  c = Secret("other");
  EXPECT_EQ(c.view(), "other");
  EXPECT_TRUE(b == Secret("token-text"));
  EXPECT_FALSE(b == Secret("token-texT"));
}

TEST(Secret, TakeWipesTheSourceCapacity) {
  std::string source(100, 'k');
  source = "short";  // capacity still holds the earlier 'k's
  const char* p = source.data();
  std::size_t cap = source.capacity();
  Secret s = Secret::take(source);
  EXPECT_EQ(s.view(), "short");
  EXPECT_TRUE(source.empty());
  ASSERT_EQ(source.data(), p);
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(Secret, BytesTruncateWipesTheTail) {
  SecretBytes k(4);
  for (int i = 0; i < 4; ++i) k.data()[i] = static_cast<std::uint8_t>(0xa0 + i);
  std::uint8_t* p = k.data();
  k.truncate(2);
  EXPECT_EQ(k.size(), 2u);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(p[1], 0xa1);
}
