// Writing the query tool's answer: the product list of nine products and the login record.
#include <benchmark/benchmark.h>

#include "resp.h"

namespace {

using ht::kelvane::Response;

void BM_Json_ProductList(benchmark::State& state) {
  Response r = ht::kelvane::newResponse(ht::kelvane::GetProductListSuccess, "获取产品列表成功");
  std::vector<ht::kelvane::ProductInfo> products;
  for (int i = 0; i < 9; ++i) {
    // The added number has twelve digits for i from 0 to 8, so all ids have the same length.
    products.push_back({"7c1e4b0a-55d2-4f3e-9a61-" + std::to_string(100000000000 + i), "3.2." + std::to_string(i)});
  }
  r.Data = products;
  // The response is built once before the loop, so only toString is timed.
  for (auto _ : state) {
    std::string json = ht::kelvane::toString(r);
    benchmark::DoNotOptimize(json);
  }
}

void BM_Json_LoginWithEscapes(benchmark::State& state) {
  Response r = ht::kelvane::newResponse(ht::kelvane::OperateRegeditSuccess, "操作注册表成功");
  // The name mixes a quote, angle brackets, an ampersand, a backslash, a line break and non-ASCII
  // text in one string.
  r.Data = ht::kelvane::LoginCache{"user\"<&>\\\n名字", "+86 138 0013 8000", 1710741909};
  for (auto _ : state) {
    std::string json = ht::kelvane::toString(r);
    benchmark::DoNotOptimize(json);
  }
}

BENCHMARK(BM_Json_ProductList);
BENCHMARK(BM_Json_LoginWithEscapes);

}  // namespace
