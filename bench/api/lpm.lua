-- Longest-prefix match of addresses drawn from inside the loaded prefixes,
-- spread over the two full-table vantages. Requests are formatted once in
-- init, so that wrk spends its share of the CPU on I/O rather than Lua.
local n = 0
function setup(thread)
  n = n + 1
  thread:set("id", n)
end

function init(args)
  math.randomseed(id * 7919 + os.time())
  reqs = {}
  for line in io.lines(os.getenv("SAMPLE")) do
    reqs[#reqs + 1] = wrk.format("GET", "/v1/vantages/v" .. (#reqs % 2) .. "/lpm?ip=" .. line)
  end
end

function request()
  return reqs[math.random(#reqs)]
end
