-- wrk script for the served-contract check: counts the answers by status and, for the item
-- routes, makes each request from what came back.
--   wrk ... -s load.lua URL -- get       the URL's GET, again and again
--   wrk ... -s load.lua URL -- create    POST /items with a name no other request uses
--                                        (a second argument, when given, goes into each name,
--                                        for runs that must not repeat each other's names)
--   wrk ... -s load.lua URL -- churn     POST /items, then DELETE each item it created
--   wrk -tN ... -s load.lua URL -- update TAG IDS N
--                                        PATCH /items/ID for each ID of IDS (comma-separated)
--                                        in turn, with a description and a price no other
--                                        request sends; the items differ, so the updates do
--                                        not all queue on one row's lock (N: wrk's threads,
--                                        each of which starts at a share of IDS of its own)
-- Headers given with -H (such as Authorization: Bearer ...) go with every request.
-- done() prints one line "RESULT {json}" with the statuses, errors, latency and the ids the
-- creating requests got back.
local threads = {}
local next_thread = 0

function setup(thread)
  next_thread = next_thread + 1
  thread:set("thread_id", next_thread)
  table.insert(threads, thread)
end

function init(args)
  mode = args[1] or "get"
  tag = args[2] or ""
  counts = {}
  made = 0
  ids = {}
  targets = {}
  for id in string.gmatch(args[3] or "", "%d+") do
    table.insert(targets, id)
  end
  thread_count = tonumber(args[4] or "1")
end

-- wrk.format sends the headers it is given instead of wrk.headers (those of -H): add to a copy.
local function json_headers()
  local headers = {}
  for name, value in pairs(wrk.headers) do
    headers[name] = value
  end
  headers["Content-Type"] = "application/json"
  return headers
end

local function create()
  made = made + 1
  local body = string.format('{"name": "load %s%s %d.%d", "price": "1.25"}', mode, tag, thread_id,
                             made)
  return wrk.format("POST", "/items", json_headers(), body)
end

local function update()
  made = made + 1
  local body = string.format('{"description": "load update%s %d.%d", "price": "%d.%02d"}', tag,
                             thread_id, made, made % 10000, thread_id % 100)
  local path = nil
  if #targets > 0 then
    -- Each thread starts at its own share of the items, so that two threads' requests do not
    -- meet on one item either.
    local start = (thread_id - 1) * math.floor(#targets / thread_count)
    path = "/items/" .. targets[(start + made) % #targets + 1]
  end
  return wrk.format("PATCH", path, json_headers(), body)
end

function request()
  if mode == "create" then
    return create()
  elseif mode == "update" then
    return update()
  elseif mode == "churn" then
    if #ids == 0 then
      return create()
    end
    return wrk.format("DELETE", "/items/" .. table.remove(ids))
  end
  return wrk.format("GET")
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
  if status == 201 then
    local id = string.match(body, '"id":%s*(%d+)')
    if mode == "churn" then
      table.insert(ids, id)
    else
      table.insert(ids, tonumber(id))
    end
  end
end

function done(summary, latency, requests)
  local statuses = {}
  local created = {}
  for _, thread in ipairs(threads) do
    if thread:get("mode") == "create" then
      for _, id in ipairs(thread:get("ids")) do
        table.insert(created, id)
      end
    end
    for status, count in pairs(thread:get("counts")) do
      statuses[status] = (statuses[status] or 0) + count
    end
  end
  local parts = {}
  for status, count in pairs(statuses) do
    table.insert(parts, string.format('"%d": %d', status, count))
  end
  local e = summary.errors
  io.write(string.format(
    'RESULT {"requests": %d, "duration_us": %d, "statuses": {%s}, "connect": %d, "read": %d, ' ..
    '"write": %d, "timeout": %d, "p50_us": %d, "p99_us": %d, "max_us": %d, "created": [%s]}\n',
    summary.requests, summary.duration, table.concat(parts, ", "), e.connect, e.read, e.write,
    e.timeout, latency:percentile(50), latency:percentile(99), latency.max,
    table.concat(created, ", ")))
end
