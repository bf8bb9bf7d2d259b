-- wrk script for http_bench.sh: PATCH the title of pull request #41 with the
-- same body every time, so the world keeps its size however long the run.
wrk.method = "PATCH"
wrk.body = '{"title":"Add retry budget to the fetch client"}'
wrk.headers["Content-Type"] = "application/json"
