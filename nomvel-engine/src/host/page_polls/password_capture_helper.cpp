#include "nomvel/engine/password_capture_poll.hpp"

namespace nomvel::engine {

// Built-ins are taken at document creation, before any page script runs, so a page that replaces them later changes
// nothing the helper reads. Only the top document keeps a capture: the poll asks no other frame. A submission lives
// in the page for 120 s at most; the poll hands it over as "sent" while its form is still shown, and as "password"
// once the page is being left or the form has gone from the document (a sign-in that moved on without leaving).
// The same helper runs in the capture's own isolated world too, where the host's binding is: there it tells the host
// of a form sent at once, before the page can be left; no page script can reach that world or its binding.
const std::string_view kPasswordCaptureHelperScript = R"js((()=>{
const g=globalThis,NAME='__nomvel_password_capture_v1__',SENT='__nomvel_password_sent_v1__';
if(g!==g.top||Object.prototype.hasOwnProperty.call(g,NAME))return;
const Input=g.HTMLInputElement,Form=g.HTMLFormElement,from=Array.from,now=()=>performance.now();
const listen=EventTarget.prototype.addEventListener,define=Object.defineProperty,freeze=Object.freeze;
const LIFE=120000,FOLLOWS=Node.DOCUMENT_POSITION_FOLLOWING;
let typing=false,sent=null,user=null;
const isPassword=el=>el instanceof Input&&el.type==='password';
const isText=el=>el instanceof Input&&(el.type==='text'||el.type==='email'||el.type==='tel');
const namesUser=el=>el.type==='email'||/\b(username|email)\b/i.test(el.autocomplete||'');
listen.call(g,'input',e=>{if(isPassword(e.target)){typing=true;sent=null;}},{capture:true,passive:true});
listen.call(g,'submit',e=>{try{
const form=e.target;if(!(form instanceof Form))return;
const fields=from(form.elements).filter(el=>el instanceof Input&&!el.disabled&&el.value!=='');
const passwords=fields.filter(isPassword),texts=fields.filter(isText);
let name=texts.find(namesUser);
if(passwords.length===0){if(name)user=name.value;return;}
if(!name)name=texts.filter(el=>el.compareDocumentPosition(passwords[0])&FOLLOWS).pop();
const field=passwords[passwords.length-1];
sent={username:name?name.value:null,password:field.value,field,at:now()};typing=false;
const push=g[SENT];
if(typeof push==='function'){const told={kind:'sent',origin:location.origin,password:sent.password};
if(sent.username!==null)told.username=sent.username;push(JSON.stringify(told));}
}catch(_){}},{capture:true,passive:true});
const poll=leaving=>{
const origin=location.origin;
if(sent&&now()-sent.at>LIFE)sent=null;
if(sent){
const done=leaving===true||!sent.field.isConnected;
const answer={kind:done?'password':'sent',origin,password:sent.password};
if(sent.username!==null)answer.username=sent.username;
if(done)sent=null;
return answer;}
if(typing){typing=false;return{kind:'typing'};}
if(user!==null){const answer={kind:'username',origin,username:user};user=null;return answer;}
return null;};
define(g,NAME,{value:freeze({version:1,poll}),writable:false,configurable:false,enumerable:false});
})();)js";

}  // namespace nomvel::engine
