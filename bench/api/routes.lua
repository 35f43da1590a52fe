-- The first 1000-row page under a random /8 of a full-table vantage.
local n = 0
function setup(thread)
  n = n + 1
  thread:set("id", n)
end

function init(args)
  math.randomseed(id * 7919 + os.time())
  reqs = {}
  for a = 1, 223 do
    if a ~= 10 and a ~= 127 then
      reqs[#reqs + 1] = wrk.format("GET", "/v1/vantages/v0/routes?limit=1000&prefix=" .. a .. ".0.0.0/8")
    end
  end
end

function request()
  return reqs[math.random(#reqs)]
end
