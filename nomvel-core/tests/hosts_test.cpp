/*
 * Runs one host predicate over two tables of literals, one it must accept and one it must refuse.
 * Most range limits are covered from both sides: a range's ends stand in the first table and their
 * outer neighbours in the second.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/hosts.hpp"

namespace hosts_test {

using nomvel::core::is_valid_certificate_exception_host;

TEST(LocalNetworkHosts, AcceptsLocalNamesAndPrivateAddresses) {
  for (const char* host : {
           "printer", "NAS", "x.local", "home.arpa", "media.home.arpa", "router.lan", "db.internal", "a.test",
           "localhost", "localhost.", "api.localhost", "x.local...", "NAS.Local.",
           "10.0.0.1", "10.255.255.255", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1",
           "169.254.10.20", "100.64.0.1", "100.127.255.255",
           "[::1]", "::1", "[fe80::1]", "febf::1", "[fc00::1]", "fdab:cd::7",
           "::ffff:192.168.1.1", "[::ffff:c0a8:101]", "[::FFFF:10.0.0.1]",
       }) {
    EXPECT_TRUE(is_valid_certificate_exception_host(host)) << host;
  }
}

TEST(LocalNetworkHosts, RefusesPublicHostsAndMalformedNames) {
  // A local suffix counts as a whole last label, so "x.mylocal" and "local.example.com" are both
  // refused.
  for (const char* host : {
           "example.com", "x.mylocal", "local.example.com", "8.8.8.8", "172.32.0.1", "172.15.255.255",
           "100.128.0.1", "100.63.255.255", "192.169.0.1", "11.0.0.1",
           "[2001:db8::1]", "::ffff:8.8.8.8", "fec0::1", "[::]", "[::2]",
           "1.2.3", "1.2.3.4.5", "010.0.0.1", "256.1.1.1",  // digits and dots that are no dotted quad
           "a..b", ".local", "a_b", "a b", "ex!ample", "...", "", "[]",
       }) {
    EXPECT_FALSE(is_valid_certificate_exception_host(host)) << host;
  }
}

}  // namespace
