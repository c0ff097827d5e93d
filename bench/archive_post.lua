-- wrk: POST one archive request per call.
wrk.method = "POST"
wrk.body = '{"archive_path":"/a","file_id":"f1","size":300,"is_unappend":true}'
wrk.headers["Content-Type"] = "application/json"
