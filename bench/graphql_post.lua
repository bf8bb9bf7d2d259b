-- wrk script for http_bench.sh: POST the GraphQL request body held in the
-- file that GRAPHQL_BODY names, the same body every time.
local f = assert(io.open(os.getenv("GRAPHQL_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
