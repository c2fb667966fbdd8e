// The installer's three requests, answered from a published release tree.
//
// The tree holds no key and nothing here writes: each handler checks what the
// client sent against a short list or a strict pattern, reads at most one
// small routing file, and hands the request to nginx's own static serving
// through an internal redirect to /routed/ (see ondrel-routes.conf: a POST
// is served there as a GET), which answers with Range, If-Range and ETag.
// Anything refused gets the development service's status and text, one
// line, text/plain.
//
//   POST /api/maravel/updates                {"product", "platform"}
//        -> feeds/<product>/<platform>.json
//   GET  /api/download/maravel-free?platform=mac|windows
//        -> packages/<sha256>.zip named by free/<word>.sha256
//   POST /api/maravel/installer/download     {"platform": mac|windows, "version"}
//        -> packages/<sha256>.zip named by premium/<word>/<version>.sha256

import fs from 'fs';

const products = ['maravel-free', 'maravel-premium'];
const platforms = ['macos-universal', 'windows-x64'];
const platformWords = ['mac', 'windows'];

// Only release versions name a routing file: digits, dots and "-beta.", so no
// name can climb out of its folder or point at a temporary dot file.
const releaseVersion = /^[0-9]{1,9}\.[0-9]{1,9}\.[0-9]{1,9}(-beta\.[0-9]{1,9})?$/;
const packageHash = /^[0-9a-f]{64}$/;

function refuse(r, status, text) {
    r.headersOut['Content-Type'] = 'text/plain';
    r.return(status, text + '\n');
}

// The request body as a JSON object, or null.
function jsonObject(r) {
    try {
        const value = JSON.parse(r.requestText || '');
        return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch (e) {
        return null;
    }
}

function textMember(object, name) {
    return typeof object[name] === 'string' ? object[name] : '';
}

// The tree's root, as nginx serves it.
function tree(r) {
    return r.variables.document_root + '/';
}

function exists(path) {
    try {
        fs.accessSync(path, fs.constants.R_OK);
        return true;
    } catch (e) {
        return false;
    }
}

// The package a routing file names, or null when there is no such file or it
// does not hold exactly one package hash.
function packageNamedBy(r, routingFile) {
    let text;
    try {
        text = fs.readFileSync(tree(r) + routingFile, 'utf8');
    } catch (e) {
        return null;
    }
    const sha256 = text.trim();
    return packageHash.test(sha256) ? 'packages/' + sha256 + '.zip' : null;
}

// The "routed" location serves a file of the tree as the answer, cacheable
// only briefly, since the same request gets another file after a publish.
function serve(r, path) {
    r.internalRedirect('/routed/' + path);
}

function updates(r) {
    if (r.method !== 'POST')
        return refuse(r, 404, 'Not found.');

    const body = jsonObject(r);
    if (body === null)
        return refuse(r, 400, 'Expected a JSON object with product and platform.');

    const product = textMember(body, 'product');
    const platform = textMember(body, 'platform');
    if (!products.includes(product))
        return refuse(r, 404, 'Unknown product: ' + product);
    if (!platforms.includes(platform))
        return refuse(r, 404, 'Unknown platform: ' + platform);

    const feed = 'feeds/' + product + '/' + platform + '.json';
    if (!exists(tree(r) + feed))
        return refuse(r, 404, 'No release of ' + product + ' for ' + platform + '.');

    serve(r, feed);
}

function freeDownload(r) {
    if (r.method !== 'GET' && r.method !== 'HEAD')
        return refuse(r, 404, 'Not found.');

    // A repeated key arrives as a list: the first one counts.
    const asked = Array.isArray(r.args.platform) ? r.args.platform[0] : r.args.platform;
    const word = typeof asked === 'string' ? asked : '';
    if (!platformWords.includes(word))
        return refuse(r, 400, 'Unknown platform: ' + word);

    const found = packageNamedBy(r, 'free/' + word + '.sha256');
    if (found === null)
        return refuse(r, 404, 'No Free release for ' + word + '.');

    serve(r, found);
}

function premiumDownload(r) {
    if (r.method !== 'POST')
        return refuse(r, 404, 'Not found.');

    const body = jsonObject(r);
    if (body === null)
        return refuse(r, 400, 'Expected a JSON object with platform and version.');

    const word = textMember(body, 'platform');
    const version = textMember(body, 'version');
    if (!platformWords.includes(word))
        return refuse(r, 400, 'Unknown platform: ' + word);

    const found = releaseVersion.test(version) ? packageNamedBy(r, 'premium/' + word + '/' + version + '.sha256') : null;
    if (found === null)
        return refuse(r, 404, 'No Premium release ' + version + ' for ' + word + '.');

    serve(r, found);
}

export default { updates, freeDownload, premiumDownload };
