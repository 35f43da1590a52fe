-- One address across every vantage: /v1/prefix/{ip}, addresses drawn from
-- inside the loaded prefixes. Requests are formatted once in init.
local n = 0
function setup(thread)
  n = n + 1
  thread:set("id", n)
end

function init(args)
  math.randomseed(id * 7919 + os.time())
  reqs = {}
  for line in io.lines(os.getenv("SAMPLE")) do
    reqs[#reqs + 1] = wrk.format("GET", "/v1/prefix/" .. line)
  end
end

function request()
  return reqs[math.random(#reqs)]
end
